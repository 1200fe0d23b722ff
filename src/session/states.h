// The handlers of the session states (scb.h lists the states with their
// meaning), for the pass's table, and the pieces IN_SESSION shares with the
// SSCP access that runs before it. The shutdown states' handler is in
// shutdown.h.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"

// States 0 to 6 (startup.cpp).
void noSession(LUA_VERB_RECORD* vcb, SCB* scb);
void ruiInitPending(LUA_VERB_RECORD* vcb, SCB* scb);  // 1 and 2
void bindPending(LUA_VERB_RECORD* vcb, SCB* scb);     // 3 and 4
void sdtPending(LUA_VERB_RECORD* vcb, SCB* scb);      // 5 and 6
// State 7 (in_session.cpp).
void inSession(LUA_VERB_RECORD* vcb, SCB* scb);
// States 14 and 15 (ending.cpp).
void ruiTermPending(LUA_VERB_RECORD* vcb, SCB* scb);
void errorPending(LUA_VERB_RECORD* vcb, SCB* scb);

// IN_SESSION's handling of these, which the SSCP flow uses before it too
// (in_session.cpp).
void purgeVerb(LUA_VERB_RECORD* vcb, SCB* scb);
// An SLI_BID; initBid: before IN_SESSION, where only INIT_COMPLETE is a status.
void bidHandling(LUA_VERB_RECORD* vcb, SCB* scb, bool initBid);
// A completed write goes back to the flow machine that issued it.
void writeToItsMachine(LUA_VERB_RECORD* vcb, SCB* scb);
