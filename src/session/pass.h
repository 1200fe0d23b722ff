// One pass of the session state machine: a verb or an RUI completion run
// through the handler of its session's state.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"

void state_machine(LUA_VERB_RECORD* vcb);
// The same pass for a completion handled on the thread that brought it:
// false (nothing done) when its session is ending, whose end is left to
// the state-machine thread.
bool state_machine_unless_ending(LUA_VERB_RECORD* vcb);
// Called by endSession: the SCB of the running pass is gone; the routines
// of the verbs its end completed are the pass's to call once it is over.
// False when no pass is running on this thread (the caller calls them).
bool noteSessionEnded(SCB* scb, LUA_VERB_RECORD** calls, int n);
