// Staging a file to be sent: opened, measured, and compressed into a
// temporary copy when the connection compresses.
#pragma once

#include <cstdint>
#include <cstdio>

struct Connection;

// Opens and measures a file to be sent, reports it, and when the connection
// compresses replaces it by a compressed temporary copy. On success *file is
// positioned at its start and *base points into path.
int16_t xch_stagefile(Connection* conn, const char* path, std::FILE** file, uint32_t* data_size,
                      uint32_t* wire_size, const char** base);
int16_t xch_compressfile(std::FILE* source, std::FILE* destination);
