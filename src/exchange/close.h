// Ending a connection: the control frame that tells the switch how the last
// reply was taken, the transport's close and the slot given back.
#pragma once

#include <cstdint>

struct Connection;

int16_t xch_close(Connection* conn);
int16_t xch_sendack(Connection* conn);
int16_t xch_sendreject(Connection* conn);
