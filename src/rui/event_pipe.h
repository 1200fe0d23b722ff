// The event pipe and the state-machine thread: every RUI completion, and
// every verb that waits, goes into the pipe and is run by the thread
// through state_machine. The session layer calls back into it for the
// memory of ended SCBs and for timed frames, and the thread runs the pass:
// the two call each other because the thread is what runs a session's
// passes and a session's end is what stops the thread.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

// ---- library load -------------------------------------------------------------------

// Process attach/detach work of the library entry routine: trace control,
// library lock, DEFAULT_RU_SIZE. Attach is idempotent.
void sliProcessAttach();
void sliProcessDetach();

// ---- the pipe and its thread ----------------------------------------------------------

u16 ipcInput(void* frame);         // 1 written (after bounded retries), 0 lost
// Puts a new SCB on a state machine (the one with fewest sessions), whose
// pipe and thread start with its first session; 0, or the system error.
// ipcUnjoin takes it off again before it ever ran (the first SLI_OPEN of a
// machine failed after joining). Library lock held.
u32 ipcJoin(SCB* scb);
void ipcUnjoin(SCB* scb);
// A session ends: the index of its machine when that has no session left
// (its pipe is then closed by ipcEndMachine, after the SCB is given up, and
// its thread ends after the current pass), else -1. Library lock held.
int ipcLeave(SCB* scb);
void ipcEndMachine(int index);
// LUMECFG.INI [SLI] STATE_MACHINES as read at load.
int ipcMachineCount();
// Completion routine of every RUI verb: runs its pass on the calling thread
// when the session's machine is idle, else writes the record into the
// machine's pipe; returns 0, as the RUI service expects.
extern "C" int LUA_ENTRY sli_callback(LUA_VERB_RECORD* vcb);
// Thread body; returns when the last session of its machine has ended.
void state_machine_thread(void* start);
// The memory of an ended SCB outlives it until nothing can reach its RUI
// records any more: no frame for them left in the pipe (a notice queued
// behind them has been read) and none of them still with the RUI service.
// ipcNoteDead: the SCB has left openSessions (library lock held).
// ipcRetireSCB: its resources are released; the notice goes into the pipe.
void ipcNoteDead(SCB* scb);
void ipcRetireSCB(SCB* scb);
// Marks a record as handed to the RUI service, or back from it (takes the
// library lock).
void ruiToService(SCB* scb, const RuiVcb* r);
void ruiFromService(SCB* scb, const RuiVcb* r);
// Ended SCBs whose memory is still kept (takes the library lock).
int ipcDeadSessions();
// Forgets undeliverable frames of scb's records, and those waiting for their
// time (library lock held).
void ipcDropLost(SCB* scb);
// Runs frame (an RUI record) on the state-machine thread once delayMs have
// passed, as if it had been read from the pipe then; the wait for the pipe
// ends at the earliest such time. 1 set, 0 no memory (takes the library lock).
u16 ipcRunLater(void* frame, u32 delayMs);
// Takes back scb's frames still waiting for their time, putting up to max
// of them in out; returns how many were put there (takes the library lock).
int ipcTakeDue(SCB* scb, void** out, int max);
// Called when the last session of a machine ends on its thread: the
// thread returns once the current pass is over.
void noteThreadEnding();
