// Ending a connection, and the catalogue update that may run before.
#pragma once

#include <cstdint>

struct Connection;

int16_t xch_close(Connection* conn);
int16_t xch_sendack(Connection* conn);
int16_t xch_sendreject(Connection* conn);
int16_t xch_inboxlist(Connection* conn, const char* source_id, const char* second);
int16_t xch_fetchupdate(Connection* conn);
