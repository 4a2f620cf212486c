// Putting one request on the wire: staging, announcement, the frame, and the
// write steps of its payload.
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
int16_t xch_sendchunk(Connection* conn);
int16_t xch_sendfilechunk(Connection* conn);
int16_t xch_compressfile(std::FILE* source, std::FILE* destination);
int16_t xch_flush(Connection* conn);
