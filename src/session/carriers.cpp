// Which waiting verb carries an error or a status the session raised: a
// pending SLI_BID first, then a receive (highest flow first), then a send,
// then the OPEN, CLOSE or PURGE.
#include "session/carriers.h"

#include "flow/receives.h"
#include "posting/completion.h"
#include "trace/trace.h"

// Clears every slot of a lower-numbered flow that holds the same receive.
static void purgeLowerFlows(SCB* scb, int flow, LUA_VERB_RECORD* vcb) {
    // One receive can wait on several flows with the same record in each slot. Callers scan
    // downwards, so only lower flows can still hold it: found on flow 3 and also set on flow 0, it
    // is cleared from 0 here. A slot left behind would let the record be posted twice.
    for (int f = flow - 1; f >= 0; --f) {
        if (scb->receiveVcb[f] == vcb) {
            SLI_TRACE(TRC_FLOW, "RTERR", "PURGING RECEIVE FLOW %d", f);
            purgeSliRecv(scb, static_cast<u16>(f));
        }
    }
}

// Only one verb takes the error. After a 1, sessionFailure shuts the session down, and the verbs
// still outstanding are cancelled when RUI_TERM completes.
u16 returnError(SCB* scb, u16 prim, u32 sec) {
    // bidVcb stays set after a BID completes, so bidPending alone tells whether one is waiting.
    if (scb->bidPending) {
        scb->bidPending = 0;
        SLI_TRACE(TRC_FLOW, "RTERR", "RETURNING Error IN BID");
        postErrorSCB(scb->bidVcb, prim, sec, scb);
        return 1;
    }
    // Receive and send are tested together on each flow, so a send on flow 3 is taken before a
    // receive on flow 2.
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
    // Addresses of the slots, so that the one found can be emptied in the SCB before its verb is
    // posted.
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
    // Nothing was changed; sessionFailure then saves the code and enters ERROR_PENDING.
    return 0;
}

u16 returnStatus(SCB* scb) {
    if (scb->bidPending) {
        scb->bidPending = 0;
        SLI_TRACE(TRC_FLOW, "RTSTA", "RETURNING STATUS IN BID");
        postStatus(scb->bidVcb, scb);
        return 1;
    }
    // Sends and the open, close and purge verbs are not looked at: a status goes to a BID or a
    // receive, or the caller gets 0.
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow) {
        if (LUA_VERB_RECORD* r = scb->receiveVcb[flow]) {
            // r keeps the record for postStatus while its slots are purged.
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
