// The catalogue update pass, run by the close of the exports before the
// connection closes: the inbox list and the fetch of every waiting update.
#pragma once

#include "exchange/connection.h"

// Runs the pass when the close would confirm a last reply that asks for it;
// gives the answer the close then sends (a pass that failed, or input left
// unread after it, turns the confirmation into a rejection).
CloseAnswer xch_updatepass(Connection* conn, CloseAnswer answer);
