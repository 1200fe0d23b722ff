// The session's end-of-session exchanges with the host (CHASE_PENDING to
// UNBIND_RSP_PENDING): the one handler of those six states, and what
// IN_SESSION needs to start a close.
#pragma once

#include <korvan/luarec.h>
#include "scb/scb.h"

// Origin mark of the one write whose completion ends the exchange: the
// response (positive or negative) to the host's UNBIND. Other writes that
// complete in UNBIND_RSP_PENDING (a late CLEAR response, say) must not
// start RUI_TERM before the UNBIND response is through.
constexpr std::uint32_t ORIGIN_UNBIND_RSP = 3;

// Sense code of every negative response the exchange sends.
constexpr std::uint32_t SHUT_SENSE = 0x08390000;

// The handler of the six shutdown states (CHASE_PENDING, RSHUTD_PENDING,
// CLEAR_PENDING, SHUTC_PENDING, UNBIND_PENDING, UNBIND_RSP_PENDING): one
// input, by the state's row of the exchange table.
void shutdownExchange(LUA_VERB_RECORD* vcb, SCB* scb);

// Close handling of an SLI_CLOSE in IN_SESSION: keeps the verb in closeVcb
// and either ends the session at once (close_abend), sends CHASE (the host
// sent SHUTD), or sends RSHUTD (held until SDT while not ready); then reads
// again on every flow whose received data waits for a receive, so the
// host's answers can come in.
void inSessionClose(LUA_VERB_RECORD* vcb, SCB* scb);
