// Starting a session's end (the states that finish it, RUI_TERM_PENDING
// and ERROR_PENDING, are in states.h).
#pragma once

#include "scb/scb.h"
#include "types.h"

// The session failed: the first waiting verb carries LUA_SESSION_FAILURE
// with sec and the session ends; with none waiting it is kept for the next
// verb (ERROR_PENDING).
void sessionFailure(SCB* scb, u32 sec);
// Ends the session: RUI_TERM (once; after RUI_INIT's completion if that is
// still outstanding), then RUI_TERM_PENDING.
void sessionShutdown(SCB* scb);
