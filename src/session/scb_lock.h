// The SCB lock: the thread that found a session (locateSCB, locateOpenSCB)
// holds its SCB until releaseSCB.
#pragma once

#include "scb/scb.h"

void releaseSCB(SCB* scb);

// The SCBs the passes on this thread hold, innermost last. A pass calls the
// session's exit routines with its SCB held; a verb such a routine issues
// on that same session would wait for the hold of its own thread for ever,
// so the hold is refused instead (holdSCB).
void noteHeldHere(SCB* scb);
void forgetHeldHere();
bool heldHere(const SCB* scb);
int heldHereCount();
