// IN_SESSION (state 7): data traffic. Receives and sends go to the flow
// machines, a close starts the shutdown exchanges, a bid and a purge are
// answered here.
#include "flow/input.h"
#include "flow/output.h"
#include "flow/receives.h"
#include "posting/completion.h"
#include "scb/flows.h"
#include "scb/scb.h"
#include "session/shutdown.h"
#include "session/states.h"
#include "trace/trace.h"
#include "types.h"

// Dispatches on the opcode of the record that the pass driver hands over while it holds the SCB.
// Receives and read completions share the input machine; a write completion is routed by its
// correlator, since either machine may have issued it. A bid is answered at once from pending
// status or a read already held for a flow, and otherwise stays outstanding in the SCB.
void purgeVerb(LUA_VERB_RECORD* vcb, SCB* scb) {
    if (purgeSliRecvs(vcb, scb))
        postCompleteSCB(vcb, scb);
    else
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_RECEIVE_TO_PURGE, scb);
}

// A completed write goes back to the flow machine that issued it.
void writeToItsMachine(LUA_VERB_RECORD* vcb, SCB* scb) {
    if (vcb->common.lua_correlator == ORIGIN_INPUT)
        inputStateMachine(vcb, scb);
    else
        outputStateMachine(vcb, scb);
}

// A second bid is refused before bidVcb is overwritten, so the outstanding one keeps its record.
// With initBid set, only SF_INIT_COMPLETE_PENDING is tested and the other status flags are left
// for a later bid.
void bidHandling(LUA_VERB_RECORD* vcb, SCB* scb, bool initBid) {
    if (scb->bidPending) {
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_BID_ALREADY_OUTSTANDING, scb);
        return;
    }
    scb->bidVcb = vcb;
    if (initBid) {
        if (scb->statusFlags & SF_INIT_COMPLETE_PENDING) {
            postStatus(vcb, scb);
            return;
        }
    } else if (scb->statusFlags & (SF_STATUS_PENDING | SF_END_STATUS_PENDING)) {
        postStatus(vcb, scb);
        // One bid uses up one status: with both flags set, this clears SF_END_STATUS_PENDING and
        // the next bid reports SF_STATUS_PENDING.
        if (scb->statusFlags & SF_END_STATUS_PENDING) {
            scb->statusFlags &= static_cast<std::uint8_t>(~SF_END_STATUS_PENDING);
        } else {
            scb->statusFlags &= static_cast<std::uint8_t>(~SF_STATUS_PENDING);
            // A held SDT response is taken up only once SF_STATUS_PENDING has been cleared.
            if (scb->statusFlags & SF_SDT_RSP_HELD) sdtRspPending(scb);
        }
        return;
    }
    const u16 flow = findBidPendingFlow(scb);
    // Without a flow that has a read to describe, nothing is posted and the verb stays
    // outstanding.
    if (flow == NO_FLOW || scb->readVcb[flow] == nullptr) {
        scb->bidPending = 1;
        return;
    }
    processBidData(vcb, scb->readVcb[flow]);
    setBidState(vcb, scb);
    scb->bidPending = 0;
    postCompleteSCB(vcb, scb);
}

void inSession(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "INSES", "inSession");
    switch (vcb->common.lua_opcode) {
    case SLI_OPEN:
        postErrorSCB(vcb, LUA_UNSUCCESSFUL, LUA_SESSION_ALREADY_OPEN, scb);
        return;
    case SLI_CLOSE:
        inSessionClose(vcb, scb);
        return;
    case SLI_RECEIVE:
        inputStateMachine(vcb, scb);
        return;
    case SLI_SEND:
        outputStateMachine(vcb, scb);
        return;
    case SLI_PURGE:
        if (scb->statusFlags & SF_NOT_READY)
            postErrorSCB(vcb, LUA_UNSUCCESSFUL, LUA_NOT_READY, scb);
        else
            purgeVerb(vcb, scb);
        return;
    case SLI_BID:
        bidHandling(vcb, scb, false);
        return;
    case RUI_READ:
        inputStateMachine(vcb, scb);
        return;
    case RUI_WRITE:
        writeToItsMachine(vcb, scb);
        return;
    // Nothing to do here: the pass returns the record to the pool after this handler.
    case RUI_PURGE:
        return;
    default:
        SLI_LOG(SLI_MSG_UNEXPECTED, "%d", 4);
        SLI_TRACE(TRC_ERROR, "INSES", "Unexpected verb %04X in IN_SESSION", vcb->common.lua_opcode);
        return;
    }
}
