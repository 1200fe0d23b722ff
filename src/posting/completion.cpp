// Completing an application's verb: its codes stored, and the verb
// signalled the way it was issued (event, SLI_CALL routine after the pass,
// window message), or left to its entry point to return.
#include "posting/completion.h"

#include <vector>

#include <platform/os.h>

#include "lock/library_lock.h"
#include "posting/record_hold.h"
#include "posting/window_post.h"
#include "trace/trace.h"

// Threads calling an SLI_CALL routine now, once per call (nested calls
// repeat a thread). Library lock. No thread_local: the library may be
// loaded at run time; never destroyed: a state-machine thread may still be
// on its way out when the process exits.
static std::vector<os::u32>& routineThreads = *new std::vector<os::u32>;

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

int routinesRunningHere() {
    const os::u32 me = os::currentThreadId();
    SliEnterCritSec();
    int n = 0;
    for (os::u32 t : routineThreads) n += t == me;
    SliExitCritSec();
    return n;
}

void forgetRoutinesInChild() { routineThreads.clear(); }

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
