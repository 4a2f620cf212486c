// Waiting for a reply frame, taking it, and pulling its payload.
#pragma once

#include <cstdint>

struct Connection;
struct Reply;

// The static Reply handed back when a failure leaves no reply of its own.
extern Reply error_reply;

// Visits conn (or every slot when null) until a reply frame is complete; seconds
// 0 waits without limit, otherwise null is returned once they have passed.
Reply* xch_receive(Connection* conn, uint32_t seconds);
int16_t xch_readdata(Reply* reply, uint8_t* buffer, uint32_t capacity, uint32_t* count);

enum SaveMode : int { kSaveAppend = 1, kSaveReplace = 2, kSaveNumbered = 3 };
// path: a writable text of at least kSavePathSize bytes (the file name may be
// appended to it in place), or null.
inline constexpr unsigned kSavePathSize = 1024;
int16_t xch_savefile(Reply* reply, char* path, int mode);

// Releases a reply (and ends its inflate stream).
void xch_freereply(Connection* conn);

// Reads and drops what is left of the current reply frame on the wire.
int16_t xch_discardrest(Connection* conn);
