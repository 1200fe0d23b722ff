// The state machines and their threads: a session joins one for its life,
// and the machine's thread runs the passes of its sessions. The session
// layer calls in here and the thread calls back into it (the pass): the
// thread is what runs a session's passes, and a session's end is what
// stops the thread.
#pragma once

#include <atomic>

#include "scb/scb.h"
#include "types.h"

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
// Thread body; returns when the last session of its machine has ended.
void state_machine_thread(void* start);
// Called when the last session of a machine ends on its thread: the
// thread returns once the current pass is over.
void noteThreadEnding();

// ---- what the library's load sets and reads (entry/library_load.cpp) ----------------

constexpr int kMaxMachines = 16;
// Makes the machines (at load, or by the first SLI_OPEN); false: no memory.
bool makeMachines();
extern int machineCount;   // STATE_MACHINES, 1 .. kMaxMachines
extern bool idlePath;      // IDLE_PATH
extern unsigned smSpinUs;  // STATE_MACHINE_SPIN_US
// State-machine threads not yet finished and threads running a pass they
// brought: unload keeps the library lock while there are any.
extern std::atomic<int> smThreads;
