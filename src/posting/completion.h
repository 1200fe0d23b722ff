// Completing an application's verb, from the pass that ends it: the codes
// go into the record and the verb is signalled (or returned by its entry
// point if still inside it). SLI_CALL routines are recorded in the SCB and
// called once the pass has let go of it (takeDeferredCalls, callDeferred).
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

void postCompleteSCB(LUA_VERB_RECORD* vcb, SCB* scb);
void postErrorSCB(LUA_VERB_RECORD* vcb, u16 prim, u32 sec, SCB* scb);
// Stores the codes for the session's end to signal (with the RUI_TERM).
void postDelayErrorSCB(LUA_VERB_RECORD* vcb, u16 prim, u32 sec, SCB* scb);
// Completes vcb with the session's status (LUA_STATUS and its reason).
void postStatus(LUA_VERB_RECORD* vcb, SCB* scb);
// Takes the SLI_CALL verbs recorded during the pass into out (room for
// kMaxDeferredCalls); returns how many.
int takeDeferredCalls(SCB* scb, LUA_VERB_RECORD** out);
void callDeferred(LUA_VERB_RECORD** calls, int count);
// Depth of SLI_CALL routines running on this thread.
int routinesRunningHere();
// In a forked child (one thread): no routine runs.
void forgetRoutinesInChild();
#if defined(KORVAN_FAULT_INJECTION)
// Tests: called with each record whose routine is due, just before the
// library gives the record back and calls the routine (no lock held).
extern void (*sliRoutineDueHook)(LUA_VERB_RECORD* vcb);
#endif
