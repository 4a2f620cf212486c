// The link's turn, one for the whole library: the link engine sends one frame
// in the send turn and then waits in the receive turn until a data frame from
// the switch has been handled or the exchange layer hands it the send turn.
#pragma once

#include <cstdint>

enum class LinkTurn : uint8_t { Send, Receive };

LinkTurn lnk_turn();
void lnk_setturn(LinkTurn turn);

// Gives the link the send turn. The exchange layer calls it just before it
// writes a request or a closing control frame, whatever the transport; only
// the link engine reads the turn.
void lnk_sendturn();
