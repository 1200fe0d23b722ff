// A session's end: how it starts (at once with RUI_TERM, or, on a failure
// no verb can carry yet, once one can: ERROR_PENDING) and how it finishes
// (RUI_TERM_PENDING: every outstanding verb ends, the SCB is given up).
#include "session/ending.h"

#include "flow/receives.h"
#include "lock/library_lock.h"
#include "posting/completion.h"
#include "rui/return_codes.h"
#include "rui/rui_calls.h"
#include "scb/scb.h"
#include "session/carriers.h"
#include "session/sessions.h"
#include "session/states.h"
#include "trace/trace.h"
#include "types.h"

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

// ---- states 14 and 15 -----------------------------------------------------------------------

static void cancelVerb(LUA_VERB_RECORD*& slot, SCB* scb) {
    if (slot != nullptr) postErrorSCB(slot, LUA_CANCELLED, LUA_SESSION_TERMINATED, scb);
    slot = nullptr;
}

// The clean-up once the RUI session is gone: every outstanding verb ends,
// the close completes (with the RUI_TERM's codes when it failed), and the
// SCB is given up.
static void endAfterTerm(SCB* scb, bool termGood, u16 termPrim, u32 termSec) {
    LUA_VERB_RECORD* close = scb->closeVcb;
    scb->closeVcb = nullptr;

    cancelSliRecvs(scb);
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow) {
        cancelVerb(scb->sendVcb[flow], scb);
        scb->outputState[flow] = IDLE;
    }
    cancelVerb(scb->openVcb, scb);
    if (scb->bidVcb != nullptr && scb->bidPending) cancelVerb(scb->bidVcb, scb);
    scb->bidPending = 0;
    cancelVerb(scb->purgeVcb, scb);

    SliEnterCritSec();  // left inside endSession
    if (LUA_VERB_RECORD* d = scb->delayedErrorVcb) {
        // Signalled, or returned by its entry point if still inside it.
        scb->delayedErrorVcb = nullptr;
        postErrorSCB(d, scb->delayedPrim, scb->delayedSec, scb);
    }
    if (close != nullptr) {
        if (termGood)
            postCompleteSCB(close, scb);
        else
            postErrorSCB(close, termPrim, termSec, scb);
    }
    endSession(scb);
}

void ruiTermPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "RTERM", "ruiTermPending");
    const std::uint16_t opcode = vcb->common.lua_opcode;
    if (!(opcode & LUA_OPCODE_RUI)) {
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_SESSION_TERMINATING, scb);
        return;
    }
    if (opcode == RUI_INIT && (scb->statusFlags & SF_TERM_AFTER_INIT)) {
        // The session was ended while RUI_INIT was outstanding.
        scb->statusFlags = static_cast<std::uint8_t>((scb->statusFlags & ~SF_TERM_AFTER_INIT) | SF_RUI_INIT_DONE);
        if (goodReturn(vcb)) {
            scb->sessid = vcb->common.lua_sid;
            issueRuiTerm(scb);
        } else {
            endAfterTerm(scb, true, 0, 0);  // no RUI session was opened
        }
        return;
    }
    if (opcode != RUI_TERM) {
        SLI_TRACE(TRC_FLOW, "RTERM", "Ignoring completion of %04X", opcode);
        return;
    }
    endAfterTerm(scb, goodReturn(vcb) != 0, vcb->common.lua_prim_rc, vcb->common.lua_sec_rc);
}

void errorPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "ERPND", "errorPending");
    if (vcb->common.lua_opcode & LUA_OPCODE_RUI) return;
    postErrorSCB(vcb, LUA_SESSION_FAILURE, scb->failureSecRc, scb);
    sessionShutdown(scb);
}
