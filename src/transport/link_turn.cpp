// The library-wide link turn; it starts as the send turn.
#include "transport/link_turn.h"

namespace {
LinkTurn g_turn = LinkTurn::Send;
}

LinkTurn lnk_turn() { return g_turn; }
void lnk_setturn(LinkTurn turn) { g_turn = turn; }
void lnk_sendturn() { g_turn = LinkTurn::Send; }
