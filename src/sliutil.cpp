// Completion, error and status posting, the library lock, and the helpers
// the session handlers and flow machines share.
#include <cstring>
#include <vector>

#include <util/mem.h>

#include "sli.h"
#include "trace/trace.h"

static os::CritSec* sliCritSem = nullptr;

// Threads calling an SLI_CALL routine now, once per call (nested calls
// repeat a thread). Library lock. No thread_local: the library may be
// loaded at run time; never destroyed: a state-machine thread may still be
// on its way out when the process exits.
static std::vector<os::u32>& routineThreads = *new std::vector<os::u32>;

void sliLockCreate() {
    if (sliCritSem == nullptr) sliCritSem = os::critCreate();
}
void sliLockDelete() {
    if (sliCritSem != nullptr) os::critDelete(sliCritSem);
    sliCritSem = nullptr;
}

void sliLockRenewInChild() {
    // The parent's lock may have been held by a thread the child does not have.
    if (sliCritSem != nullptr) sliCritSem = os::critCreate();
    routineThreads.clear();
}

void SliEnterCritSec() {
    SLI_TRACE(TRC_PARAM, "SECS1", "Requesting Critical Section");
    os::critEnter(sliCritSem);
    SLI_TRACE(TRC_PARAM, "SECS1", "Entered Critical Section");
}

void SliExitCritSec() {
    SLI_TRACE(TRC_PARAM, "SECS2", "Leaving Critical Section");
    os::critLeave(sliCritSem);
}

// ---- posting -------------------------------------------------------------------

static constexpr int kPostAttempts = 5;

u16 postWindowMessage(std::uintptr_t hwnd, u32 msg, std::uintptr_t wparam, std::intptr_t lparam) {
    for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
        // A window that is gone never takes the message: stop at once.
        if (!os::isWindow(hwnd)) {
            SLI_TRACE(TRC_ERROR, "PSTMS", "Window %p is gone, message %X not posted",
                      reinterpret_cast<void*>(hwnd), msg);
            return 0;
        }
        if (os::postMessage(hwnd, msg, wparam, lparam)) return 1;
        const u32 err = os::lastError();
        SLI_TRACE(TRC_ERROR, "PSTMS", "PostMessage Failed, rc = %X", err);
        SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_POST_MESSAGE, err);
        if (attempt + 1 < kPostAttempts) os::sleepMs(10u << attempt);
    }
    return 0;
}

// An application's event to set, or window to post to, once the library
// lock is released.
struct AppSignal {
    enum Kind { NONE, EVENT, WINDOW } kind = NONE;
    std::uintptr_t handle = 0;
    LUA_VERB_RECORD* vcb = nullptr;  // the window message's parameter
};

// Setting the event (or posting the message) wakes the application's
// thread, which often calls in again at once: done under the library lock,
// that thread (and the RUI service's threads delivering completions) would
// only wake to wait for it, and a post retried after a failure would hold
// the lock through its pauses. Whether the verb is signalled was decided
// under the lock.
static void signalApp(const AppSignal& s) {
    if (s.kind == AppSignal::WINDOW) {
        postWindowMessage(s.handle, uiPostMessage, 0, reinterpret_cast<std::intptr_t>(s.vcb));
    } else if (s.kind == AppSignal::EVENT && !os::appEventSet(s.handle)) {
        const u32 err = os::lastError();
        SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_EVENT_SET, err);
    }
}

// ---- who holds a record ------------------------------------------------------------

bool claimRecord(LUA_VERB_RECORD* vcb) {
    SliEnterCritSec();
    std::uint8_t& held = vcb->common.lua_resv56[kResvHeld];
    const std::uint8_t was = held;
    if (was == HELD_FREE) held = HELD_RUNNING;
    // A verb under way gets its final codes over these; one that has them
    // already keeps them: the refused call writes nothing. (A value the
    // library never writes there is the application's: refused the same.)
    if (was != HELD_FREE && was != HELD_DONE) {
        vcb->common.lua_prim_rc = kHeldPrim;
        vcb->common.lua_sec_rc = kHeldSec;
    }
    SliExitCritSec();
    if (was != HELD_FREE)
        SLI_TRACE(TRC_ERROR, "CLAIM", "vcb = %p is held by the library, refused", static_cast<void*>(vcb));
    return was == HELD_FREE;
}

void handBackLocked(LUA_VERB_RECORD* vcb) {
    LUA_COMMON& c = vcb->common;
    c.lua_resv56[LUA_RESV_DISPATCH_MARKER] = 0;
    c.lua_resv56[LUA_RESV_ENTRY_KIND] = 0;
    c.lua_resv56[kResvHeld] = HELD_FREE;
}

void handBack(LUA_VERB_RECORD* vcb) {
    SliEnterCritSec();
    handBackLocked(vcb);
    SliExitCritSec();
}

int routinesRunningHere() {
    const os::u32 me = os::currentThreadId();
    SliEnterCritSec();
    int n = 0;
    for (os::u32 t : routineThreads) n += t == me;
    SliExitCritSec();
    return n;
}

// Stores the codes and signals a verb that went in progress; leaves one
// that is still inside its entry point for dispatch to return. Whether it
// went in progress is the library's own mark (the dispatch marker and the
// held byte), never the record's codes, which a refused second call of the
// same record overwrites. Caller holds the library lock; the event to set
// or window to post to is left in sig.
static void completeVerb(LUA_VERB_RECORD* vcb, u16 prim, u32 sec, SCB* scb, AppSignal& sig) {
    LUA_COMMON& c = vcb->common;
    std::uint8_t* resv = c.lua_resv56;
    c.lua_sec_rc = sec;
    c.lua_prim_rc = prim;
    if (scb != nullptr && vcb == scb->bidVcb && resv[kResvHeld] == HELD_RUNNING) {
        // A later receive may re-arm this BID: it is signalled the same way.
        scb->bidKind = resv[LUA_RESV_ENTRY_KIND];
        scb->bidWindow = scb->bidKind == LUA_ENTRY_KIND_KORVAN ? c.lua_post_handle : 0;
    }
    if (resv[LUA_RESV_DISPATCH_MARKER] == 1) {
        resv[LUA_RESV_DISPATCH_MARKER] = 0;
        resv[kResvHeld] = HELD_DONE;  // dispatch hands it back
        SLI_TRACE(TRC_FLOW, "POSTC", "VCB Not IN_PROGRESS, Just Returning");
        return;
    }
    if (resv[kResvHeld] != HELD_RUNNING) {
        // Not a verb the library holds (or one already completed): codes only.
        SLI_TRACE(TRC_ERROR, "POSTC", "vcb = %p not held, not signalled", static_cast<void*>(vcb));
        return;
    }
    SLI_TRACE(TRC_FLOW, "POSTC", "Was In Progress - Will Be Posted");
    SLI_TRACE_VERB(LUTRC_ASYNC, vcb);
    const std::uint8_t kind = resv[LUA_RESV_ENTRY_KIND];
    switch (kind) {
    case LUA_ENTRY_KIND_SLI_CALL:
        SLI_TRACE(TRC_FLOW, "POSTC", "Setting Callback Flag = %p", static_cast<void*>(vcb));
        if (scb != nullptr && scb->callItCount < kMaxDeferredCalls) {
            // Held until its routine is called: a receive that would re-arm
            // it meanwhile finds it still pending.
            resv[kResvHeld] = HELD_DONE;
            scb->callIt[scb->callItCount++] = vcb;
        } else {
            // Cannot happen: a pass completes at most kMaxDeferredCalls verbs.
            SLI_TRACE(TRC_ERROR, "POSTC", "No room for deferred routine of %p", static_cast<void*>(vcb));
            handBackLocked(vcb);
        }
        break;
    case LUA_ENTRY_KIND_KORVAN: {
        sig.kind = AppSignal::WINDOW;
        sig.handle = c.lua_post_handle;
        sig.vcb = vcb;
        c.lua_post_handle = 0;
        handBackLocked(vcb);
        break;
    }
    default: {
        SLI_TRACE(TRC_FLOW, "POSTC", "Setting Event for VCB = %p", static_cast<void*>(vcb));
        sig.kind = AppSignal::EVENT;
        sig.handle = c.lua_post_handle;
        handBackLocked(vcb);
        break;
    }
    }
}

void postCompleteSCB(LUA_VERB_RECORD* vcb, SCB* scb) {
    AppSignal sig;
    SliEnterCritSec();
    completeVerb(vcb, LUA_OK, 0, scb, sig);
    SliExitCritSec();
    signalApp(sig);
}

void postErrorSCB(LUA_VERB_RECORD* vcb, u16 prim, u32 sec, SCB* scb) {
    AppSignal sig;
    SliEnterCritSec();
    completeVerb(vcb, prim, sec, scb, sig);
    SliExitCritSec();
    signalApp(sig);
}

void postStatus(LUA_VERB_RECORD* vcb, SCB* scb) {
    SliEnterCritSec();
    u32 status;
    if (scb->statusFlags & SF_END_REQUESTED) {
        status = LUA_SESSION_END_REQUEST;
        SLI_TRACE(TRC_RESOURCE, "PSTAT", "Status = LUA_SESSION_END_REQUEST");
    } else if (scb->statusFlags & SF_NOT_READY) {
        status = LUA_NOT_READY;
        SLI_TRACE(TRC_RESOURCE, "PSTAT", "Status = LUA_NOT_READY");
    } else if (scb->statusFlags & SF_INIT_COMPLETE_PENDING) {
        status = LUA_INIT_COMPLETE;
        scb->statusFlags &= static_cast<std::uint8_t>(~SF_INIT_COMPLETE_PENDING);
        SLI_TRACE(TRC_RESOURCE, "PSTAT", "Status = LUA_INIT_COMPLETE");
    } else {
        status = LUA_READY;
        SLI_TRACE(TRC_RESOURCE, "PSTAT", "Status = LUA_READY");
    }
    vcb->common.lua_sid = scb->handle;
    AppSignal sig;
    completeVerb(vcb, LUA_STATUS, status, scb, sig);
    SliExitCritSec();
    signalApp(sig);
}

void postDelayErrorSCB(LUA_VERB_RECORD* vcb, u16 prim, u32 sec, SCB* scb) {
    SliEnterCritSec();
    SLI_TRACE(TRC_FLOW, "PDERR", "in postDelayError, saving return Code for Later posting");
    vcb->common.lua_prim_rc = prim;
    vcb->common.lua_sec_rc = sec;
    scb->delayedErrorVcb = vcb;
    scb->delayedPrim = prim;
    scb->delayedSec = sec;
    SliExitCritSec();
}

int takeDeferredCalls(SCB* scb, LUA_VERB_RECORD** out) {
    const int n = scb->callItCount;
    for (int i = 0; i < n; ++i) {
        out[i] = scb->callIt[i];
        scb->callIt[i] = nullptr;
        SLI_TRACE(TRC_FLOW, "STMAC", "Something in callback flag, vcb = %p", static_cast<void*>(out[i]));
    }
    scb->callItCount = 0;
    return n;
}

#if defined(KORVAN_FAULT_INJECTION)
void (*sliRoutineDueHook)(LUA_VERB_RECORD* vcb) = nullptr;
#endif

void callDeferred(LUA_VERB_RECORD** calls, int count) {
    for (int i = 0; i < count; ++i) {
#if defined(KORVAN_FAULT_INJECTION)
        if (sliRoutineDueHook != nullptr) sliRoutineDueHook(calls[i]);
#endif
        SLI_TRACE(TRC_FLOW, "STMAC", "Calling routine at address %p",
                  reinterpret_cast<void*>(calls[i]->common.lua_post_handle));
        // The record is the application's again from here, the moment its
        // routine is called: the routine, or any thread it tells, may issue
        // it anew (or re-arm it as a BID) at once.
        SliEnterCritSec();
        auto routine = reinterpret_cast<LUA_CALLBACK>(calls[i]->common.lua_post_handle);
        handBackLocked(calls[i]);
        bool counted = true;
        try {
            routineThreads.push_back(os::currentThreadId());
        } catch (...) {
            counted = false;  // KorvanCleanup from this routine would then wait
        }
        SliExitCritSec();
        if (routine != nullptr) routine(calls[i]);
        if (counted) {
            SliEnterCritSec();
            for (auto it = routineThreads.end(); it != routineThreads.begin();) {
                if (*--it == os::currentThreadId()) {
                    routineThreads.erase(it);
                    break;
                }
            }
            SliExitCritSec();
        }
    }
}

// ---- which verb carries it -----------------------------------------------------------

// Clears every slot of a lower-numbered flow that holds the same receive.
static void purgeLowerFlows(SCB* scb, int flow, LUA_VERB_RECORD* vcb) {
    for (int f = flow - 1; f >= 0; --f) {
        if (scb->receiveVcb[f] == vcb) {
            SLI_TRACE(TRC_FLOW, "RTERR", "PURGING RECEIVE FLOW %d", f);
            purgeSliRecv(scb, static_cast<u16>(f));
        }
    }
}

u16 returnError(SCB* scb, u16 prim, u32 sec) {
    if (scb->bidPending) {
        scb->bidPending = 0;
        SLI_TRACE(TRC_FLOW, "RTERR", "RETURNING Error IN BID");
        postErrorSCB(scb->bidVcb, prim, sec, scb);
        return 1;
    }
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow) {
        if (LUA_VERB_RECORD* r = scb->receiveVcb[flow]) {
            scb->receiveVcb[flow] = nullptr;
            scb->inputState[flow] = RUI_OUT_NO_SLI;
            purgeLowerFlows(scb, flow, r);
            SLI_TRACE(TRC_FLOW, "RTERR", "RETURNING Error IN RECEIVE FLOW %d", flow);
            postErrorSCB(r, prim, sec, scb);
            return 1;
        }
        if (LUA_VERB_RECORD* s = scb->sendVcb[flow]) {
            scb->sendVcb[flow] = nullptr;
            scb->outputState[flow] = IDLE;
            SLI_TRACE(TRC_FLOW, "RTERR", "Returning Error in Send Flow = %d", flow);
            postErrorSCB(s, prim, sec, scb);
            return 1;
        }
    }
    LUA_VERB_RECORD** slots[] = {&scb->openVcb, &scb->closeVcb, &scb->purgeVcb};
    static const char* const texts[] = {"Returning Error in Open", "Returning Error in Close",
                                        "Returning Error in Purge"};
    for (int i = 0; i < 3; ++i) {
        if (LUA_VERB_RECORD* v = *slots[i]) {
            *slots[i] = nullptr;
            SLI_TRACE(TRC_FLOW, "RTERR", "%s", texts[i]);
            postErrorSCB(v, prim, sec, scb);
            return 1;
        }
    }
    SLI_TRACE(TRC_FLOW, "RTERR", "Noting to Return Error in");
    return 0;
}

u16 returnStatus(SCB* scb) {
    if (scb->bidPending) {
        scb->bidPending = 0;
        SLI_TRACE(TRC_FLOW, "RTSTA", "RETURNING STATUS IN BID");
        postStatus(scb->bidVcb, scb);
        return 1;
    }
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow) {
        if (LUA_VERB_RECORD* r = scb->receiveVcb[flow]) {
            purgeSliRecv(scb, static_cast<u16>(flow));
            purgeLowerFlows(scb, flow, r);
            SLI_TRACE(TRC_FLOW, "RTSTA", "RETURNING STATUS IN RECEIVE FLOW %d", flow);
            postStatus(r, scb);
            return 1;
        }
    }
    SLI_TRACE(TRC_FLOW, "RTSTA", "Found Noting to reurn the Status In");
    return 0;
}

void sessionFailure(SCB* scb, u32 sec) {
    if (returnError(scb, LUA_SESSION_FAILURE, sec)) {
        SLI_TRACE(TRC_RESOURCE, "SFAIL", "Session Has Failed, Able to Return Error, shutting Down the session");
        sessionShutdown(scb);
        return;
    }
    SLI_TRACE(TRC_RESOURCE, "SFAIL", "Session Has Failed, Could Not Return Error, Saving For Later");
    scb->failureSecRc = sec;
    scb->state = ERROR_PENDING;
}

void sessionShutdown(SCB* scb) {
    // One RUI_TERM per session: a session already ending is left alone.
    if (scb->state == RUI_TERM_PENDING) {
        SLI_TRACE(TRC_RESOURCE, "SSHUT", "Session already in RUI_TERM_PENDING");
        return;
    }
    SLI_TRACE(TRC_RESOURCE, "SSHUT", "In SESSION SHUTDOWN, State = RUI_TERM_PENDING");
    const bool initOutstanding = (scb->state == RUI_INIT_PENDING || scb->state == RUI_INIT_PENDING_SSCP_ACCESS) &&
                                 !(scb->statusFlags & SF_RUI_INIT_DONE);
    scb->state = RUI_TERM_PENDING;
    if (initOutstanding) {
        // The RUI session has no identifier until RUI_INIT completes: an
        // RUI_TERM now would name none and leave the session RUI_INIT opens
        // behind. ruiTermPending issues it when RUI_INIT comes back.
        SLI_TRACE(TRC_RESOURCE, "SSHUT", "RUI_TERM waits for RUI_INIT");
        scb->statusFlags |= SF_TERM_AFTER_INIT;
        return;
    }
    issueRuiTerm(scb);
}

u16 goodReturn(const LUA_VERB_RECORD* vcb) {
    if (vcb->common.lua_sec_rc == LUA_DATA_TRUNCATED) return 1;
    return vcb->common.lua_prim_rc == 0 && vcb->common.lua_sec_rc == 0;
}

// ---- flows and receives ------------------------------------------------------------------

std::uint8_t flowBit(u16 flow) {
    switch (flow) {
    case LU_NORM: return LUA_FLOW_LU_NORM;
    case SSCP_NORM: return LUA_FLOW_SSCP_NORM;
    case LU_EXP: return LUA_FLOW_LU_EXP;
    case SSCP_EXP: return LUA_FLOW_SSCP_EXP;
    default: return 0;
    }
}

static std::uint8_t bidBit(int flow) {
    static const std::uint8_t bits[LUA_FLOW_COUNT] = {BF_LU_NORM, BF_SSCP_NORM, BF_LU_EXP, BF_SSCP_EXP};
    return bits[flow];
}

static u16 flowOfBits(std::uint8_t bits) {
    if (bits & LUA_FLOW_SSCP_EXP) return SSCP_EXP;
    if (bits & LUA_FLOW_LU_EXP) return LU_EXP;
    if (bits & LUA_FLOW_SSCP_NORM) return SSCP_NORM;
    if (bits & LUA_FLOW_LU_NORM) return LU_NORM;
    return NO_FLOW;
}

u16 findRuiFlow(const LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_FLOW, "UTIL3", "In findRuiFlow");
    const u16 f = flowOfBits(vcb->common.lua_flag2);
    return f != NO_FLOW ? f : flowOfBits(vcb->common.lua_flag1);
}

u16 findPendingFlow(const LUA_VERB_RECORD* vcb, const SCB* scb) {
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow)
        if ((vcb->common.lua_flag1 & flowBit(static_cast<u16>(flow))) && scb->inputState[flow] == RUI_PENDING_NO_SLI)
            return static_cast<u16>(flow);
    return NO_FLOW;
}

u16 findBidPendingFlow(const SCB* scb) {
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow)
        if (scb->inputState[flow] == RUI_PENDING_NO_SLI && !(scb->bidFlags & bidBit(flow)))
            return static_cast<u16>(flow);
    return NO_FLOW;
}

static std::uint8_t setFlowBit(u16 flow) {
    switch (flow) {
    case SSCP_NORM: return LUA_FLOW_SSCP_NORM;
    case LU_EXP: return LUA_FLOW_LU_EXP;
    case SSCP_EXP: return LUA_FLOW_SSCP_EXP;
    default: return LUA_FLOW_LU_NORM;
    }
}
void setFlag1Flow(LUA_VERB_RECORD* vcb, u16 flow) { vcb->common.lua_flag1 |= setFlowBit(flow); }

// An application's verb may be completed here while its entry point is
// still deciding, under the library lock, whether it goes in progress: that
// decision sets the in-progress bit in the same byte. The flow bits are put
// in under the same lock, or one of the two writes would undo the other (a
// verb signalled although it was returned at once, or the reverse).
void setFlag2FlowBits(LUA_VERB_RECORD* vcb, std::uint8_t flowBits, bool replace) {
    SliEnterCritSec();
    const std::uint8_t keep = replace ? static_cast<std::uint8_t>(~LUA_FLOW_MASK) : 0xFF;
    vcb->common.lua_flag2 =
        static_cast<std::uint8_t>((vcb->common.lua_flag2 & keep) | (flowBits & LUA_FLOW_MASK));
    SliExitCritSec();
}

void setFlag2Flow(LUA_VERB_RECORD* vcb, u16 flow) { setFlag2FlowBits(vcb, setFlowBit(flow), false); }

void processBidData(LUA_VERB_RECORD* bid, const LUA_VERB_RECORD* read) {
    const u16 n = read->common.lua_data_length;
    const u16 take = n >= sizeof(bid->specific.lua_peek_data) ? sizeof(bid->specific.lua_peek_data) : n;
    if (take > 0 && read->common.lua_data_ptr != nullptr)
        std::memcpy(bid->specific.lua_peek_data, read->common.lua_data_ptr, take);
    bid->common.lua_data_length = take;
    bid->common.lua_message_type = read->common.lua_message_type;
    // The flow bits of the data; the in-progress bit stays the BID's own, not
    // the RUI read's.
    setFlag2FlowBits(bid, read->common.lua_flag2, true);
    std::memcpy(bid->common.lua_th, read->common.lua_th, sizeof bid->common.lua_th);
    std::memcpy(bid->common.lua_rh, read->common.lua_rh, sizeof bid->common.lua_rh);
}

u16 copyReceiveData(LUA_VERB_RECORD* recv, const LUA_VERB_RECORD* read, SCB* scb) {
    // Never more than the read's buffer holds, whatever length it reports.
    const u16 got = read->common.lua_data_length;
    const u16 n = got < read->common.lua_max_length ? got : read->common.lua_max_length;
    const u16 m = recv->common.lua_max_length;
    const u16 take = n > m ? m : n;
    if (take > 0) std::memcpy(recv->common.lua_data_ptr, read->common.lua_data_ptr, take);
    recv->common.lua_data_length = take;
    recv->common.lua_sid = scb->handle;
    recv->common.lua_message_type = read->common.lua_message_type;
    std::memcpy(recv->common.lua_th, read->common.lua_th, sizeof recv->common.lua_th);
    std::memcpy(recv->common.lua_rh, read->common.lua_rh, sizeof recv->common.lua_rh);
    setFlag2FlowBits(recv, read->common.lua_flag2, true);
    // The service cut an RU longer than the read: data lost all the same.
    return n > m || got > n || read->common.lua_sec_rc == LUA_DATA_TRUNCATED ? 1 : 0;
}

void setBidState(const LUA_VERB_RECORD* vcb, SCB* scb) {
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow)
        if (vcb->common.lua_flag2 & flowBit(static_cast<u16>(flow))) scb->bidFlags |= bidBit(flow);
}

void resetBidState(const LUA_VERB_RECORD* vcb, SCB* scb) {
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow)
        if (vcb->common.lua_flag2 & flowBit(static_cast<u16>(flow)))
            scb->bidFlags &= static_cast<std::uint8_t>(~bidBit(flow));
}

void purgeSliRecv(SCB* scb, u16 flow) {
    if (flow >= LUA_FLOW_COUNT) return;
    scb->receiveVcb[flow] = nullptr;
    scb->inputState[flow] = RUI_OUT_NO_SLI;
}

u16 purgeSliRecvs(LUA_VERB_RECORD* purge, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "PSRCV", "Purging SLI Receives");
    auto* target = reinterpret_cast<LUA_VERB_RECORD*>(purge->common.lua_data_ptr);
    bool found = false;
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow) {
        if (target != nullptr && scb->receiveVcb[flow] == target) {
            SLI_TRACE(TRC_FLOW, "PSRCV", "Receive found to Purge, flow = %d", flow);
            purgeSliRecv(scb, static_cast<u16>(flow));
            found = true;
        }
    }
    if (!found) return 0;
    postErrorSCB(target, LUA_CANCELLED, LUA_PURGED, scb);
    return 1;
}

void cancelSliRecvs(SCB* scb) {
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow) {
        LUA_VERB_RECORD* r = scb->receiveVcb[flow];
        if (r == nullptr) continue;
        postErrorSCB(r, LUA_CANCELLED, LUA_SESSION_TERMINATED, scb);
        purgeSliRecv(scb, static_cast<u16>(flow));
        for (int f = flow + 1; f < LUA_FLOW_COUNT; ++f)
            if (scb->receiveVcb[f] == r) scb->receiveVcb[f] = nullptr;
    }
}

// A size beyond 65,535 (up to 15 x 2^15) allows every RU a record can
// carry, so it is 65,535, never its low 16 bits.
u16 getRuSize(std::uint8_t b) {
    if (b == 0) return default_ru_size;
    const std::uint32_t mantissa = (b >> 4) & 0x0F;
    const std::uint32_t exponent = b & 0x0F;
    const std::uint32_t size = mantissa << exponent;
    return size > 0xFFFF ? static_cast<u16>(0xFFFF) : static_cast<u16>(size);
}

u16 allocateLuNormBuffer(SCB* scb, u16 size) {
    void* p = MemAlloc(size);
    if (p == nullptr) {
        SLI_TRACE(TRC_ERROR, "ALNBF", "Failed to allocate a LU Normal Buffer");
        return 0;
    }
    scb->bufferPtr[LU_NORM] = static_cast<unsigned char*>(p);
    scb->bufferSize[LU_NORM] = size;
    return 1;
}

u16 reallocateLuNormBuffer(SCB* scb, u16 size) {
    if (scb->bufferSize[LU_NORM] >= size) {
        scb->luNormRuSize = size;
        return 1;
    }
    deallocateLuNormBuffer(scb);
    void* p = MemAlloc(size);
    if (p == nullptr) {
        SLI_TRACE(TRC_ERROR, "RLNBF", "Failed to allocate a LU Normal Buffer");
        return 0;
    }
    scb->bufferPtr[LU_NORM] = static_cast<unsigned char*>(p);
    scb->bufferSize[LU_NORM] = size;
    scb->luNormRuSize = size;
    return 1;
}

void deallocateLuNormBuffer(SCB* scb) {
    if (scb->bufferPtr[LU_NORM] != nullptr) MemFree(scb->bufferPtr[LU_NORM]);
    scb->bufferPtr[LU_NORM] = nullptr;  // none until the BIND gives the size
    scb->bufferSize[LU_NORM] = 0;
    scb->luNormRuSize = kFlowBufferSize;
}

// ---- user exit routines ------------------------------------------------------------------

// Names are used only when NUL-terminated inside their field.
static bool terminated(const char* field, std::size_t width) {
    return std::memchr(field, 0, width) != nullptr;
}

u16 openUserDllModules(LUA_VERB_RECORD* openVcb, SCB* scb) {
    const std::size_t offset = openVcb->common.lua_extension_list_offset;
    if (offset == 0) return 1;
    SLI_TRACE(TRC_FLOW, "OUDMD", "Opening User DLL Modules");
    const std::size_t length = openVcb->common.lua_verb_length;
    const auto* base = reinterpret_cast<const unsigned char*>(openVcb);
    // The list lies behind the fixed part of SLI_OPEN and inside the record
    // the caller declared; nothing past lua_verb_length is read.
    if (offset < LUA_OPEN_EXTENSION_OFFSET || offset >= length) {
        openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
        openVcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
        return 0;
    }
    for (std::size_t at = offset;; at += LUA_EXT_ENTRY_LENGTH) {
        if (at >= length) {  // the end byte is missing
            openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
            openVcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
            return 0;
        }
        const unsigned char type = base[at];
        if (type == LUA_EXT_END) return 1;
        if (at + LUA_EXT_ENTRY_LENGTH > length) {
            openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
            openVcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
            return 0;
        }
        if (type == LUA_EXT_IGNORED) continue;
        if (type != LUA_EXT_BIND && type != LUA_EXT_STSN) return 0;
        LUA_EXTENSION_ENTRY entry;
        std::memcpy(&entry, base + at, sizeof entry);
        if (!terminated(entry.lua_ext_dll_name, sizeof entry.lua_ext_dll_name) ||
            !terminated(entry.lua_ext_routine_name, sizeof entry.lua_ext_routine_name)) {
            openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
            openVcb->common.lua_sec_rc = LUA_USER_DLL_OPEN_FAILED;
            return 0;
        }
        const bool bind = type == LUA_EXT_BIND;
        LUA_CALLBACK& routine = bind ? scb->bindRoutine : scb->stsnRoutine;
        os::Library*& library = bind ? scb->bindLibrary : scb->stsnLibrary;
        if (bind) SLI_TRACE(TRC_FLOW, "OUDMD", "Opening a Bind Routine");
        SLI_TRACE(TRC_FLOW, "OUDMD", "Opening DLL = %s", entry.lua_ext_dll_name);
        os::Library* lib = os::libraryLoad(entry.lua_ext_dll_name);
        if (lib == nullptr) {
            const u32 err = os::lastError();
            routine = nullptr;
            SLI_TRACE(TRC_ERROR, "OUDMD", "Open of DLL Failed, rc = %d", static_cast<int>(err));
            openVcb->common.lua_prim_rc = LUA_SYSTEM_ERROR;
            openVcb->common.lua_sec_rc = err;
            return 0;
        }
        SLI_TRACE(TRC_FLOW, "OUDMD", "Loading Routine = %s", entry.lua_ext_routine_name);
        void* sym = os::librarySymbol(lib, entry.lua_ext_routine_name);
        if (sym == nullptr) {
            const u32 err = os::lastError();
            routine = nullptr;
            os::libraryFree(lib);
            SLI_TRACE(TRC_ERROR, "OUDMD", "Load of ProcAddress Failed, rc = %d", static_cast<int>(err));
            openVcb->common.lua_prim_rc = LUA_SYSTEM_ERROR;
            openVcb->common.lua_sec_rc = err;
            return 0;
        }
        // A later entry of the same type replaces the earlier one; its
        // library is released so that none stays loaded unused.
        if (library != nullptr) os::libraryFree(library);
        library = lib;
        routine = reinterpret_cast<LUA_CALLBACK>(sym);
    }
}

u16 callLuaDll(LUA_VERB_RECORD* read, SCB* scb, u16 exitCode, u32* sense) {
    SLI_TRACE(TRC_RESOURCE, "CLUAD", "In callLuaDl");
    // The record declares 204 bytes; the routine may read all of them.
    union {
        LUA_VERB_RECORD vcb;
        unsigned char bytes[kExitVcbLength > sizeof(LUA_VERB_RECORD) ? kExitVcbLength : sizeof(LUA_VERB_RECORD)];
    } rec;
    std::memset(&rec, 0, sizeof rec);
    LUA_COMMON& c = rec.vcb.common;
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = kExitVcbLength;
    c.lua_opcode = exitCode;
    c.lua_sid = scb->handle;
    std::memcpy(c.lua_luname, scb->luname, sizeof c.lua_luname);
    std::memcpy(c.lua_th, read->common.lua_th, sizeof c.lua_th);
    std::memcpy(c.lua_rh, read->common.lua_rh, sizeof c.lua_rh);
    LUA_CALLBACK routine;
    if (exitCode == EXIT_BIND) {
        SLI_TRACE(TRC_RESOURCE, "CLUAD", "Calling BIND Routine");
        // The routine edits the session's own copy, at most the image size.
        u16 n = read->common.lua_data_length;
        if (n > kBindImageSize) n = kBindImageSize;
        unsigned char* image = bindImage(scb);
        if (image == nullptr) {
            SLI_TRACE(TRC_ERROR, "CLUAD", "No memory for the BIND image");
            *sense = 0x0812000D;  // insufficient resources
            return 0;
        }
        std::memset(image, 0, kBindImageSize);
        if (n > 0) std::memcpy(image, read->common.lua_data_ptr, n);
        scb->bindLength = n;
        c.lua_data_length = n;
        c.lua_data_ptr = image;
        routine = scb->bindRoutine;
    } else {
        SLI_TRACE(TRC_RESOURCE, "CLUAD", "Calling STSN Routine");
        c.lua_data_length = read->common.lua_data_length;
        c.lua_data_ptr = read->common.lua_data_ptr;
        routine = scb->stsnRoutine;
    }
    SLI_TRACE_VERB(LUTRC_ENTRY, &rec.vcb);
    if (routine != nullptr) routine(&rec.vcb);
    SLI_TRACE_VERB(LUTRC_RETURN, &rec.vcb);
    if (c.lua_prim_rc == 0 && c.lua_sec_rc == 0) {
        SLI_TRACE(TRC_RESOURCE, "CLUAD", "RETURNED OK From Routine");
        return 1;
    }
    SLI_TRACE(TRC_RESOURCE, "CLUAD", "Returned With Error From Routine");
    // The sense is where the routine's lua_data_ptr points when it returns:
    // the data area it was given, or four bytes of its own. A pointer that
    // cannot be read leaves the data area it was given.
    const unsigned char* d = c.lua_data_ptr;
    u16 have = 4;
    if (d == nullptr || !os::probeRead(d, 4)) {
        SLI_TRACE(TRC_ERROR, "CLUAD", "Sense pointer %p cannot be read", static_cast<const void*>(d));
        d = exitCode == EXIT_BIND ? scb->pool->bindImage : read->common.lua_data_ptr;
        have = exitCode == EXIT_BIND ? kBindImageSize : read->common.lua_max_length;
    }
    u32 s = 0;
    for (int i = 0; i < 4; ++i) s = (s << 8) | (i < have && d != nullptr ? d[i] : 0);
    *sense = s;
    return 0;
}
