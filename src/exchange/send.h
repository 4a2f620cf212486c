// Putting one request on the wire: the checks, the staging of the payload,
// the announcement of a large document, the fixed part and the first write step.
#pragma once

#include <cstdint>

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
