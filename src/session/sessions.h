// The open sessions: SCBs, their list, handles and indexes, and the start
// and end of a session's life (the SCB lock is in session/scb_lock.h, the
// RUI record pool in session/record_pool.h).
#pragma once

#include <cstdint>
#include <vector>

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

u16 sliAllocInit();
void sliAllocExit();
SCB* allocateSCB(const char luname[8]);
u16 existSCB(const char luname[8]);
// Finds the SCB a record names and holds it (releaseSCB, session/scb_lock.h,
// lets go); null when there is none, or (ownPass set) when a pass on this
// very thread holds it already.
SCB* locateSCB(LUA_VERB_RECORD* vcb, bool* ownPass = nullptr);
void freeSCB(SCB* scb);
u16 startSession(LUA_VERB_RECORD* vcb);
void endSession(SCB*& scb);
// Holds scb if it is still open (as locateSCB); null when it is not, or
// when a pass on this thread holds it.
SCB* locateOpenSCB(SCB* scb);
void sliAllocProcessInit();
void sliAllocProcessExit();
// In a forked child (one thread): the parent's sessions are forgotten.
void sliAllocForgetInChild();
// Waits up to timeoutMs for the moment no session exists; true then.
bool waitNoSessions(u32 timeoutMs);
// Calls the routines an ended session completed (counted, so that
// KorvanCleanup and waitNoSessions wait for them); handle is the session's.
void callEndRoutines(LUA_VERB_RECORD** calls, int n, std::uint32_t handle);
// The session of handle has ended and no routine of its end is running.
// Library lock held.
bool sessionGone(std::uint32_t handle);
// Appends the handles of ended sessions whose end routines are still being
// called (library lock held; may throw std::bad_alloc).
void endingSessions(std::vector<std::uint32_t>& out);
// Waits up to timeoutMs for the next session end (or end routine's return)
// since armSessionEnd, which the waiter calls under the library lock before
// it looks.
void armSessionEnd();
void waitSessionEnd(u32 timeoutMs);
// A session is open, or a routine of an ended one is still being called
// by another thread. Takes the library lock.
bool sessionsOrRoutinesLeft();
// The open SCB a handle names, or null (library lock held by the caller).
SCB* scbFromHandle(std::uint32_t handle);
// The open SCB whose RUI records include p, or null (library lock held).
SCB* scbOwningRui(const void* p);
