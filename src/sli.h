// The session layer's internal interface: every module's functions, in the
// order a verb meets them (dispatch, the pass, the flows, the RUI calls,
// completion). Internal functions return 1/0 as a 16-bit flag, an address
// (null for failure) or, for the pipe, a system error code (0 success).
// Errors of an application verb are never returned: they are stored in the
// verb and signalled with it.
#pragma once

#include <cstdint>
#include <vector>

#include <korvan/luarec.h>

#include "flow/flows.h"
#include "flow/lu_norm_buffer.h"
#include "flow/receives.h"
#include "flow/ru_size.h"
#include "lock/library_lock.h"
#include "posting/carriers.h"
#include "posting/completion.h"
#include "posting/record_hold.h"
#include "posting/user_exits.h"
#include "posting/window_post.h"
#include "rui/return_codes.h"
#include "session/ending.h"
#include "session/scb.h"
#include "types.h"


// ---- library load (rui/event_pipe.cpp) ---------------------------

// Process attach/detach work of the library entry routine: trace control,
// library lock, DEFAULT_RU_SIZE. Attach is idempotent.
void sliProcessAttach();
void sliProcessDetach();

// ---- event pipe and state-machine thread (rui/event_pipe.cpp) ------------------------------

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

// ---- the pass (session/pass.cpp) -----------------------------------------------------

void state_machine(LUA_VERB_RECORD* vcb);
// The same pass for a completion handled on the thread that brought it:
// false (nothing done) when its session is ending, whose end is left to
// the state-machine thread.
bool state_machine_unless_ending(LUA_VERB_RECORD* vcb);
// Called by endSession: the SCB of the running pass is gone; the routines
// of the verbs its end completed are the pass's to call once it is over.
// False when no pass is running on this thread (the caller calls them).
bool noteSessionEnded(SCB* scb, LUA_VERB_RECORD** calls, int n);
using SessionHandler = void (*)(LUA_VERB_RECORD* vcb, SCB* scb);
extern const SessionHandler sessionStateTable[kSessionStateCount];

void noSession(LUA_VERB_RECORD* vcb, SCB* scb);
void ruiInitPending(LUA_VERB_RECORD* vcb, SCB* scb);
void bindPending(LUA_VERB_RECORD* vcb, SCB* scb);
void sdtPending(LUA_VERB_RECORD* vcb, SCB* scb);
void inSession(LUA_VERB_RECORD* vcb, SCB* scb);
void ruiTermPending(LUA_VERB_RECORD* vcb, SCB* scb);
void errorPending(LUA_VERB_RECORD* vcb, SCB* scb);

// Sets the wait before the INITSELF or logon is sent again: a pool record
// with this opcode, run through the state machine when the OPEN's lua_wait
// has passed. Never given to the RUI service.
constexpr u16 RUI_RETRY_TIMER = 0x80F1;
u16 retryLogon(LUA_VERB_RECORD* openVcb, SCB* scb);
void processInitBid(LUA_VERB_RECORD* vcb, SCB* scb);
void inputStateInitFilter(LUA_VERB_RECORD* vcb, SCB* scb);
void sscpInitFilter(LUA_VERB_RECORD* vcb, SCB* scb);
void postStatusInitComplete(SCB* scb);

// ---- sessions (session/sessions.cpp) -------------------------------------------------------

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

// ---- flow machines (flow/output.cpp, flow/input.cpp) ------------------------------------------

void outputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb);
void inputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb);
void sliIntMessageHandler(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow);
void sdtRspPending(SCB* scb);
// Hands the reads parked while their flow's response was written back to
// the input machine once the flow no longer waits for it (end of a pass).
void releaseParkedReads(SCB* scb);
// The host reset data traffic (CLEAR) or unbound the LU-LU session (UNBIND
// type 2): the outbound chains and held writes of the LU flows end here.
// endSends false (the session is ending anyway): only the held writes go,
// and the sends stay for the session's end to cancel.
void cutOutboundChains(SCB* scb, bool endSends = true);

// ---- RUI issue layer (rui/rui_calls.cpp) -----------------------------------------------------
//
// Every issuer takes a record from the session's pool (reads use the flow's
// own record). When the pool is empty nothing is issued and the session is
// marked; state_machine fails it with LUA_SESSION_FAILURE/LUA_SENSE_NO_BUFFER
// once the handler has returned.

void issueRuiInit(SCB* scb, LUA_VERB_RECORD* openVcb);
// 1 when the INITSELF or logon went out: it completes later, or completed
// inside the call without error (or with the service's 0x00000D20) and its
// completion is on its way through the pipe. 0 when it did not: the write
// completed inside the call with an error, whose codes are put in *prim and
// *sec, or no record was free (the pass then fails the session).
u16 issueRuiUserInit(SCB* scb, LUA_VERB_RECORD* openVcb, u16* prim, u32* sec);
void issueRuiTerm(SCB* scb);
void issueRuiRead(SCB* scb, u16 flow);
void issueUserRuiRead(SCB* scb, unsigned char* buffer, u16 length, u16 flow);
void issueRuiPurge(SCB* scb, RuiVcb* readVcb);
// True when the write completes later or is held back (refused as a
// duplicate, sent again when another write completes); false when it
// completed inside the call. Decided before a held write can be sent again
// by another thread, so the caller never reads the record to learn it.
bool issueRuiWrite(RuiVcb* vcb, SCB* scb);
void issueRuiChase(SCB* scb);
void issueRuiRshutd(SCB* scb);
void issueRuiShutc(SCB* scb);
void issueRuiPosRsp(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin);
// length bytes at data; up to kRuiSpareBytes are copied into the write's own
// record, longer data must live in the session until the write completes.
void issueRuiPosRspWithData(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin,
                            u16 length, const unsigned char* data);
void issueRuiNegRsp(SCB* scb, LUA_VERB_RECORD* request, u32 sense, u16 flow, u32 origin);
void issueRuiNegotiableBind(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin);
void buildRuiSdtRsp(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 unused);
void addPendingWrite(RuiVcb* vcb);
void checkForPendingWrites();
// Takes every held write of scb off writesWaiting (library lock held).
void dropPendingWrites(SCB* scb);


