// Putting one request on the wire: the checks, the staging of the payload (in
// memory or a file), the announcement of a large document, the fixed part and
// the write steps of the payload.
#pragma once

#include <cstdint>
#include <cstdio>

#include "exchange/frames.h"

struct Connection;

int16_t xch_sendframe(Connection* conn, const void* data, uint32_t length, const char* source_id,
                      const char* password, uint8_t options, uint16_t request_kind,
                      uint8_t request_option, const char* subject, const char* alt_id,
                      uint16_t item_value, const char* item_name);
int16_t xch_sendrequest(Connection* conn, const void* data, uint32_t length, const char* source_id,
                        const char* password, uint8_t options, uint16_t request_kind,
                        uint8_t request_option, const char* subject, const char* alt_id,
                        uint8_t item_count, const RequestItem* items);
int16_t xch_announce(Connection* conn, uint32_t data_size, const char* source_id, const char* password,
                     uint8_t options, uint16_t request_kind, uint8_t request_option,
                     const char* subject, const char* alt_id, uint8_t item_count,
                     const RequestItem* items);

struct Connection;

// Opens and measures a file to be sent, reports it, and when the connection
// compresses replaces it by a compressed temporary copy. On success *file is
// positioned at its start and *base points into path.
int16_t xch_stagefile(Connection* conn, const char* path, std::FILE** file, uint32_t* data_size,
                      uint32_t* wire_size, const char** base);
int16_t xch_compressfile(std::FILE* source, std::FILE* destination);

struct Connection;

int16_t xch_sendchunk(Connection* conn);
int16_t xch_sendfilechunk(Connection* conn);
// Writes what is left of the payload (the poll step and one write step per turn).
int16_t xch_flush(Connection* conn);
// Closes send_file, frees send_copy and clears the write counters, so that a
// send that ends early or a connection that closes mid-send leaks nothing.
void xch_releasesend(Connection* conn);
