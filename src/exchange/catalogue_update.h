// The catalogue update pass, run by the close of the exports before the
// connection closes: the inbox list and the fetch of every waiting update.
#pragma once

#include "exchange/connection.h"

// Asks the switch for the inbox list (under the client code) and stores it as
// "$$inbox.txt". False when there is no list: the request or its reply
// failed, or the switch answered with a status.
bool xch_inboxlist(Connection* conn, const char* source_id, const char* second);
// Lists the inbox and fetches every update it names, under the client code.
// False when the pass ended early: no list, or a fetch that failed.
bool xch_fetchupdate(Connection* conn);

// Runs the pass when the close would confirm a last reply that asks for it;
// gives the answer the close then sends (a pass that failed, or input left
// unread after it, turns the confirmation into a rejection).
CloseAnswer xch_updatepass(Connection* conn, CloseAnswer answer);
