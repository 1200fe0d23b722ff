// The open sessions: SCBs, their list and handles, the SCB lock, the RUI
// record pool, and the start and end of a session's life.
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
SCB* locateSCB(LUA_VERB_RECORD* vcb);
void releaseSCB(SCB* scb);
void freeSCB(SCB* scb);
// A free pool record (the pool allocated first if the session has none);
// null when none is free or the pool cannot be allocated.
RuiVcb* allocateRUI(SCB* scb);
void freeRUI(RuiVcb* vcb, SCB* scb);
// The session's BIND image (in its pool, allocated if need be); null when
// the pool cannot be allocated.
unsigned char* bindImage(SCB* scb);
// Frees the pool of an SCB whose memory goes (library lock).
void freeRuiPool(SCB* scb);
u16 startSession(LUA_VERB_RECORD* vcb);
void endSession(SCB*& scb);
// Holds scb if it is still open (as locateSCB); null when it is not.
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
