// What a send holds between its write steps: the open send file and the
// compressed copy of a payload, and how a file is staged for sending.
#pragma once

#include <cstdint>
#include <cstdio>

struct Connection;

// Closes send_file, frees send_copy and clears the write counters, so that a
// send that ends early or a connection that closes mid-send leaks nothing.
void xch_releasesend(Connection* conn);

// Opens and measures a file to be sent, reports it, and when the connection
// compresses replaces it by a compressed temporary copy. On success *file is
// positioned at its start and *base points into path.
int16_t xch_stagefile(Connection* conn, const char* path, std::FILE** file, uint32_t* data_size,
                      uint32_t* wire_size, const char** base);
