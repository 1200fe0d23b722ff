// Starting a session's end: at once (RUI_TERM), or, on a failure no verb
// can carry yet, once one can (ERROR_PENDING).
#include "session/ending.h"

#include "posting/carriers.h"
#include "rui/rui_calls.h"
#include "session/scb.h"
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
