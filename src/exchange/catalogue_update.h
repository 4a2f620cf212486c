// The catalogue update run at the close of a connection: the inbox list and
// the fetch of every waiting update.
#pragma once

#include <cstdint>

struct Connection;

int16_t xch_inboxlist(Connection* conn, const char* source_id, const char* second);
int16_t xch_fetchupdate(Connection* conn);
