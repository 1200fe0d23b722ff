// The session state machine's driver: one pass runs a verb or an RUI
// completion through the handler of its session's state, then does what
// every pass does once the handler has returned (a pool found empty, parked
// reads, the SCB let go, SLI_CALL routines called).
#include "session/pass.h"

#include "flow/input.h"
#include "posting/completion.h"
#include "rui/rui_calls.h"
#include "scb/scb.h"
#include "session/ending.h"
#include "session/record_pool.h"
#include "session/scb_lock.h"
#include "session/sessions.h"
#include "session/shutdown.h"
#include "session/states.h"
#include "trace/trace.h"

// The handlers of the session states, by state number (scb.h lists the
// states with their meaning). The six shutdown states share one handler,
// which reads what each does from the exchange table (shutdown.cpp).
using SessionHandler = void (*)(LUA_VERB_RECORD* vcb, SCB* scb);

static const SessionHandler sessionStateTable[kSessionStateCount] = {
    noSession,        ruiInitPending,   ruiInitPending,   bindPending,      bindPending,      sdtPending,
    sdtPending,       inSession,        shutdownExchange, shutdownExchange, shutdownExchange, shutdownExchange,
    shutdownExchange, shutdownExchange, ruiTermPending,   errorPending,
};

// ---- the pass -----------------------------------------------------------------------

// Each pass has a frame of its own on its thread's stack, and the SCB it
// holds points at it; endSession records the end of the session in that
// frame (the frame of the pass that runs its handler) and hands that pass
// the routines the end completed.
struct Pass {
    bool ended = false;
    LUA_VERB_RECORD* endCalls[kMaxDeferredCalls];
    int endCallCount = 0;
    std::uint32_t handle = 0;
};

bool noteSessionEnded(SCB* scb, LUA_VERB_RECORD** calls, int n) {
    Pass* p = scb->pass;
    if (p == nullptr) return false;
    p->ended = true;
    p->handle = scb->handle;
    for (int i = 0; i < n; ++i) p->endCalls[i] = calls[i];
    p->endCallCount = n;
    return true;
}

// One pass; with mayEnd false a session whose end is under way is left
// alone (false returned, nothing done): its end closes pipes and ends
// threads, the state-machine thread's work.
static bool runPass(LUA_VERB_RECORD* vcb, bool mayEnd);

void state_machine(LUA_VERB_RECORD* vcb) { runPass(vcb, true); }

bool state_machine_unless_ending(LUA_VERB_RECORD* vcb) { return runPass(vcb, false); }

static bool runPass(LUA_VERB_RECORD* vcb, bool mayEnd) {
    SLI_TRACE(TRC_FLOW, "STMAC", "state_machine(%p)", static_cast<void*>(vcb));
    const std::uint16_t opcode = vcb->common.lua_opcode;
    const bool rui = (opcode & LUA_OPCODE_RUI) != 0;
    bool ownPass = false;
    SCB* scb = locateSCB(vcb, &ownPass);
    if (scb == nullptr) {
        SLI_TRACE(TRC_FLOW, "STMAC", "No SCB for %p", static_cast<void*>(vcb));
        if (rui) return true;  // a completion of a session that is gone: dropped unread
        // (ownPass: issued by an exit routine of that same session, which
        // this thread's pass is running; the session cannot take it now.)
        if (ownPass || vcb->common.lua_sid == 0 || opcode == SLI_OPEN)
            postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, nullptr);
        else
            postErrorSCB(vcb, LUA_PARAMETER_CHECK, LUA_BAD_SESSION_ID, nullptr);
        SLI_TRACE(TRC_FLOW, "STMAC", "state_machine returns");
        return true;
    }
    SLI_TRACE(TRC_FLOW, "STMAC", "SCB %p", static_cast<void*>(scb));
    if (!mayEnd && scb->state == RUI_TERM_PENDING) {
        SLI_TRACE(TRC_FLOW, "STMAC", "Session ending: %p left to the state machine thread", static_cast<void*>(vcb));
        releaseSCB(scb);
        return false;
    }
    if (opcode == RUI_WRITE) checkForPendingWrites();
    if (!rui) vcb->common.lua_sid = scb->handle;
    SLI_TRACE(TRC_FLOW, "STMAC", "State %s", sessionStateName(scb->state));
    // Here it is decided whether this pass may touch its SCB again: only
    // while pass.ended is false. It lives in this call's own frame, reached
    // from the SCB it holds, so a pass nested inside this one (a verb an
    // exit routine the handler calls issues on another session) has a frame
    // of its own, on its own SCB, and cannot clear it; and no
    // application routine runs between the handler's return and the test,
    // because endSession leaves the routines of what it ended to this pass,
    // which calls them only after it is done with the SCB. A routine that
    // issues verbs, opens a session again or calls KorvanCleanup therefore
    // always runs on a pass that no longer holds any SCB.
    Pass pass;
    scb->pass = &pass;  // an SCB has one holder at a time
    noteHeldHere(scb);
    sessionStateTable[scb->state & 0x0F](vcb, scb);
    forgetHeldHere();
    if (pass.ended) {
        // endSession freed the SCB (the record lay inside it).
        SLI_TRACE(TRC_FLOW, "STMAC", "state_machine returns, session ended");
        callEndRoutines(pass.endCalls, pass.endCallCount, pass.handle);
        return true;
    }
    if (scb->poolExhausted) {
        scb->poolExhausted = 0;
        if (scb->state != RUI_TERM_PENDING) {
            SLI_TRACE(TRC_ERROR, "STMAC", "RUI record pool empty, failing the session");
            sessionFailure(scb, LUA_SENSE_NO_BUFFER);
        }
    }
    releaseParkedReads(scb);
    scb->pass = nullptr;
    LUA_VERB_RECORD* calls[kMaxDeferredCalls];
    const int n = takeDeferredCalls(scb, calls);
    if (rui && opcode != RUI_READ) freeRUI(reinterpret_cast<RuiVcb*>(vcb), scb);
    releaseSCB(scb);
    SLI_TRACE(TRC_FLOW, "STMAC", "state_machine returns");
    callDeferred(calls, n);
    return true;
}
