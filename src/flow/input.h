// The input flow machine: RUs from the host matched with the
// application's receives, and the host's session-control requests answered.
// The session runs it, and it ends or fails the session it serves and takes
// RUI records from its pool (session/ending.h, session/record_pool.h): the two
// call each other because a flow's failure is the session's.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"

// A receive, or a completed read or write of the input side, in IN_SESSION
// (and on the SSCP flow before it).
void inputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb);
// The SDT response held while a status waited goes now; READY follows.
void sdtRspPending(SCB* scb);
// Hands the reads parked while their flow's response was written back to
// the input machine once the flow no longer waits for it (end of a pass).
void releaseParkedReads(SCB* scb);
