// Frames run on the state-machine thread at a time of their own.
#pragma once

#include "scb/scb.h"
#include "types.h"

// Runs frame (an RUI record) on the state-machine thread once delayMs have
// passed, as if it had been read from the pipe then; the wait for the pipe
// ends at the earliest such time. 1 set, 0 no memory (takes the library lock).
u16 ipcRunLater(void* frame, u32 delayMs);
// Takes back scb's frames still waiting for their time, putting up to max
// of them in out; returns how many were put there (takes the library lock).
int ipcTakeDue(SCB* scb, void** out, int max);
