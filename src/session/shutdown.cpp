// The end-of-session exchanges with the host, from the application's
// SLI_CLOSE in IN_SESSION up to RUI_TERM:
//
//   after the host's SHUTD:  CHASE (8) -> SHUTC (11) -> CLEAR_PENDING (10)
//   application's close:     RSHUTD (9) ----------------> CLEAR_PENDING (10)
//   then                     CLEAR answered (12) -> UNBIND answered (13)
//                            -> the UNBIND response's write completes -> RUI_TERM (14)
//
// Each handler deals with one input and returns; RUI_TERM_PENDING and
// ERROR_PENDING live with the rest of the session layer.
#include "session/shutdown.h"

#include "sli.h"
#include "trace/trace.h"

namespace {

// Event-log codes (message 810) of an unexpected RUI verb, per state.
constexpr int LOG_RSHUTD_PENDING = 5;
constexpr int LOG_CHASE_PENDING = 6;
constexpr int LOG_SHUTC_PENDING = 7;
constexpr int LOG_CLEAR_PENDING = 8;
constexpr int LOG_UNBIND_PENDING = 9;
constexpr int LOG_UNBIND_RSP_PENDING = 10;

constexpr std::uint8_t UNBIND_TYPE_BIND_FORTHCOMING = 2;

const char* opName(u16 op) {
    switch (op) {
    case SLI_OPEN: return "SLI_OPEN";
    case SLI_CLOSE: return "SLI_CLOSE";
    case SLI_RECEIVE: return "SLI_RECEIVE";
    case SLI_SEND: return "SLI_SEND";
    case SLI_PURGE: return "SLI_PURGE";
    case SLI_BID: return "SLI_BID";
    case RUI_INIT: return "RUI_INIT";
    case RUI_TERM: return "RUI_TERM";
    case RUI_READ: return "RUI_READ";
    case RUI_WRITE: return "RUI_WRITE";
    case RUI_PURGE: return "RUI_PURGE";
    case RUI_BID: return "RUI_BID";
    default: return "?";
    }
}

void traceEntry(const char* tag, const LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_FLOW, tag, "Entry, vcb = %p, %s, prim = %04X, sec = %08X, type = %02X",
              static_cast<const void*>(vcb), opName(vcb->common.lua_opcode),
              vcb->common.lua_prim_rc, static_cast<unsigned>(vcb->common.lua_sec_rc),
              vcb->common.lua_message_type);
}

void newState(SCB* scb, SessionState next, const char* tag) {
    SLI_TRACE(TRC_ERROR, tag, "State %s -> %s", sessionStateName(scb->state), sessionStateName(next));
    scb->state = next;
}

// The close fails with these codes at once; RUI_TERM follows with no close
// left to complete.
void failClose(SCB* scb, u16 prim, u32 sec, const char* tag) {
    SLI_TRACE(TRC_ERROR, tag, "Close fails, prim = %04X, sec = %08X", prim, static_cast<unsigned>(sec));
    if (scb->closeVcb != nullptr) {
        postErrorSCB(scb->closeVcb, prim, sec, scb);
        scb->closeVcb = nullptr;
    }
    sessionShutdown(scb);
}

void readOn(SCB* scb, u16 flow) {
    if (flow < LUA_FLOW_COUNT)
        issueRuiRead(scb, flow);
}

void negRsp(SCB* scb, LUA_VERB_RECORD* vcb, u16 flow, u32 origin = ORIGIN_LIBRARY) {
    issueRuiNegRsp(scb, vcb, SHUT_SENSE, flow, origin);
}

bool positiveResponse(const LUA_VERB_RECORD* vcb) {
    return (vcb->common.lua_rh[0] & LUA_RH0_RRI) != 0 && (vcb->common.lua_rh[1] & LUA_RH1_RTI) == 0;
}

// Byte 1 of the UNBIND RU; 0 when the RU is too short to carry one.
std::uint8_t unbindType(const LUA_VERB_RECORD* vcb) {
    u16 len = vcb->common.lua_data_length;
    if (vcb->common.lua_max_length < len)
        len = vcb->common.lua_max_length;
    if (vcb->common.lua_data_ptr == nullptr || len < 2)
        return 0;
    return vcb->common.lua_data_ptr[1];
}

// Every UNBIND is answered with the mark that lets UNBIND_RSP_PENDING know
// its write when it completes.
void answerUnbind(SCB* scb, LUA_VERB_RECORD* vcb, u16 flow, bool positive, const char* tag) {
    // A send still held from before the close never goes after the answer;
    // the send itself ends with the session.
    cutOutboundChains(scb, false);
    if (positive)
        issueRuiPosRsp(scb, vcb, flow, ORIGIN_UNBIND_RSP);
    else
        negRsp(scb, vcb, flow, ORIGIN_UNBIND_RSP);
    readOn(scb, flow);
    newState(scb, UNBIND_RSP_PENDING, tag);
}

void sliVerb(LUA_VERB_RECORD* vcb, SCB* scb, const char* tag) {
    if (vcb->common.lua_opcode != SLI_CLOSE) {
        postErrorSCB(vcb, LUA_CANCELLED, LUA_SESSION_TERMINATED, scb);
        return;
    }
    if ((vcb->common.lua_flag1 & LUA_FLAG1_CLOSE_ABEND) == 0) {
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_SESSION_TERMINATING, scb);
        return;
    }
    // The abnormal close takes over; the first close is cancelled, unless
    // the application handed in the same record again, which must still
    // complete exactly once.
    SLI_TRACE(TRC_ERROR, tag, "Abnormal close during shutdown");
    if (scb->closeVcb != nullptr && scb->closeVcb != vcb)
        postErrorSCB(scb->closeVcb, LUA_CANCELLED, LUA_SESSION_TERMINATED, scb);
    scb->closeVcb = vcb;
    sessionShutdown(scb);
}

// The inputs all six states treat alike. True when vcb has been dealt with;
// false leaves a good RUI_READ or any RUI_WRITE to the state.
bool commonInput(LUA_VERB_RECORD* vcb, SCB* scb, const char* tag, int logCode) {
    const u16 op = vcb->common.lua_opcode;
    if ((op & LUA_OPCODE_RUI) == 0) {
        sliVerb(vcb, scb, tag);
        return true;
    }
    switch (op) {
    case RUI_WRITE:
        return false;
    case RUI_PURGE:
        return true;
    case RUI_READ:
        // A purged read was cancelled on purpose; nothing to answer.
        if (vcb->common.lua_prim_rc == LUA_CANCELLED) {
            SLI_TRACE(TRC_FLOW, tag, "Cancelled read dropped");
            return true;
        }
        if (goodReturn(vcb))
            return false;
        if (scb->state == UNBIND_RSP_PENDING) {
            // Reading again at once would spin on a read that keeps failing;
            // the session ends when the UNBIND response's write completes.
            SLI_TRACE(TRC_ERROR, tag, "Failed read dropped, sec = %08X",
                      static_cast<unsigned>(vcb->common.lua_sec_rc));
            return true;
        }
        sessionFailure(scb, vcb->common.lua_sec_rc);
        return true;
    default:
        SLI_TRACE(TRC_ERROR, tag, "Unexpected RUI verb %s", opName(op));
        SLI_LOG(SLI_MSG_UNEXPECTED, "%d", logCode);
        return true;
    }
}

}  // namespace

// ---- CHASE_PENDING: CHASE sent after the host's SHUTD ----------------------------

void chasePending(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "CHASE";
    traceEntry(tag, vcb);
    if (commonInput(vcb, scb, tag, LOG_CHASE_PENDING))
        return;
    if (vcb->common.lua_opcode == RUI_WRITE) {
        if (!goodReturn(vcb))
            failClose(scb, LUA_UNSUCCESSFUL, LUA_UNEXPECTED_SNA_SEQUENCE, tag);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    switch (vcb->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_RSP:
        if (!positiveResponse(vcb)) {
            failClose(scb, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_CHASE, tag);
            return;
        }
        issueRuiShutc(scb);
        readOn(scb, flow);
        newState(scb, SHUTC_PENDING, tag);
        return;
    case LUA_MESSAGE_TYPE_UNBIND:
        // The host ends the session without answering the CHASE: waiting on
        // would never end, so the UNBIND is taken as the end of the exchange.
        answerUnbind(scb, vcb, flow, true, tag);
        return;
    default:
        negRsp(scb, vcb, flow);
        readOn(scb, flow);
        return;
    }
}

// ---- SHUTC_PENDING: SHUTC sent -------------------------------------------------------

void shutcPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "SHUTC";
    traceEntry(tag, vcb);
    if (commonInput(vcb, scb, tag, LOG_SHUTC_PENDING))
        return;
    if (vcb->common.lua_opcode == RUI_WRITE) {
        if (!goodReturn(vcb))
            failClose(scb, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED, tag);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    switch (vcb->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_RSP:
        if (!positiveResponse(vcb)) {
            failClose(scb, LUA_UNSUCCESSFUL, LUA_NEG_RSP_TO_SHUTC, tag);
            return;
        }
        readOn(scb, flow);
        newState(scb, CLEAR_PENDING, tag);
        return;
    case LUA_MESSAGE_TYPE_UNBIND:
        answerUnbind(scb, vcb, flow, true, tag);  // as in CHASE_PENDING
        return;
    default:
        negRsp(scb, vcb, flow);
        readOn(scb, flow);
        return;
    }
}

// ---- RSHUTD_PENDING: RSHUTD sent, or held until the host's SDT --------------------------

void rshutdPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "RSHUTD";
    traceEntry(tag, vcb);
    if (commonInput(vcb, scb, tag, LOG_RSHUTD_PENDING))
        return;
    if (vcb->common.lua_opcode == RUI_WRITE) {
        // LUA_NO_SESION: the RUI session is already gone and its reads say so.
        if (!goodReturn(vcb) && vcb->common.lua_sec_rc != LUA_NO_SESION)
            failClose(scb, LUA_SESSION_FAILURE, LUA_UNEXPECTED_SNA_SEQUENCE, tag);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    switch (vcb->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_RSP:
        if (!positiveResponse(vcb)) {
            failClose(scb, LUA_SESSION_FAILURE, LUA_NEG_RSP_TO_RSHUTD, tag);
            return;
        }
        readOn(scb, flow);
        newState(scb, CLEAR_PENDING, tag);
        return;
    case LUA_MESSAGE_TYPE_BIND:
        if (scb->statusFlags & SF_NOT_READY) {
            // The BIND an UNBIND of type 2 announced.
            issueRuiPosRsp(scb, vcb, flow, ORIGIN_LIBRARY);
            readOn(scb, flow);
            scb->statusFlags &= static_cast<std::uint8_t>(~SF_NOT_READY);
            return;
        }
        // The close stays: it completes with the RUI_TERM.
        negRsp(scb, vcb, flow);
        SLI_TRACE(TRC_ERROR, tag, "BIND while ready, ending the session");
        sessionShutdown(scb);
        return;
    case LUA_MESSAGE_TYPE_UNBIND:
        answerUnbind(scb, vcb, flow, unbindType(vcb) != UNBIND_TYPE_BIND_FORTHCOMING, tag);
        return;
    case LUA_MESSAGE_TYPE_SDT:
        issueRuiPosRsp(scb, vcb, flow, ORIGIN_LIBRARY);
        readOn(scb, flow);
        issueRuiRshutd(scb);
        return;
    default:
        if ((vcb->common.lua_rh[1] & LUA_RH1_ERI) == 0)
            negRsp(scb, vcb, flow);
        readOn(scb, flow);
        return;
    }
}

// ---- CLEAR_PENDING: RSHUTD or SHUTC answered, CLEAR or UNBIND awaited ----------------------

void clearPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "CLEAR";
    traceEntry(tag, vcb);
    if (commonInput(vcb, scb, tag, LOG_CLEAR_PENDING))
        return;
    if (vcb->common.lua_opcode == RUI_WRITE) {
        // As in the states around it: a failed write of ours ends the
        // exchange rather than leaving the host waiting for an answer.
        if (!goodReturn(vcb))
            failClose(scb, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED, tag);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    switch (vcb->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_CLEAR:
        cutOutboundChains(scb, false);
        issueRuiPosRsp(scb, vcb, flow, ORIGIN_LIBRARY);
        readOn(scb, flow);
        newState(scb, UNBIND_PENDING, tag);
        return;
    case LUA_MESSAGE_TYPE_UNBIND:
        answerUnbind(scb, vcb, flow, true, tag);
        return;
    case LUA_MESSAGE_TYPE_RSP:
        // A response is never answered.
        readOn(scb, flow);
        return;
    default:
        negRsp(scb, vcb, flow);
        readOn(scb, flow);
        return;
    }
}

// ---- UNBIND_PENDING: CLEAR answered, UNBIND awaited ------------------------------------------

void unbindPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "UNBND";
    traceEntry(tag, vcb);
    if (commonInput(vcb, scb, tag, LOG_UNBIND_PENDING))
        return;
    if (vcb->common.lua_opcode == RUI_WRITE) {
        if (!goodReturn(vcb))
            failClose(scb, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED, tag);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    switch (vcb->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_UNBIND:
        answerUnbind(scb, vcb, flow, true, tag);
        return;
    case LUA_MESSAGE_TYPE_RSP:
        readOn(scb, flow);
        return;
    default:
        negRsp(scb, vcb, flow);
        readOn(scb, flow);
        return;
    }
}

// ---- UNBIND_RSP_PENDING: the UNBIND response is on its way -------------------------------

void unbindRspPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "UNBDR";
    traceEntry(tag, vcb);
    if (commonInput(vcb, scb, tag, LOG_UNBIND_RSP_PENDING))
        return;
    if (vcb->common.lua_opcode == RUI_WRITE) {
        if (!goodReturn(vcb)) {
            failClose(scb, LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED, tag);
            return;
        }
        if (vcb->common.lua_correlator == ORIGIN_UNBIND_RSP) {
            SLI_TRACE(TRC_FLOW, tag, "UNBIND response written, ending the session");
            sessionShutdown(scb);
        }
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    if (vcb->common.lua_message_type != LUA_MESSAGE_TYPE_RSP)
        negRsp(scb, vcb, flow);
    readOn(scb, flow);
}

// ---- the SLI_CLOSE in IN_SESSION ---------------------------------------------------------

void inSessionClose(LUA_VERB_RECORD* vcb, SCB* scb) {
    static const char tag[] = "INSES";
    scb->closeVcb = vcb;
    if (vcb->common.lua_flag1 & LUA_FLAG1_CLOSE_ABEND) {
        SLI_TRACE(TRC_ERROR, tag, "Abnormal close");
        sessionShutdown(scb);
        return;
    }
    if (scb->shutdReceived) {
        issueRuiChase(scb);
        newState(scb, CHASE_PENDING, tag);
    } else {
        if ((scb->statusFlags & SF_NOT_READY) == 0) {
            issueRuiRshutd(scb);
        } else if (scb->statusFlags & SF_SDT_RSP_HELD) {
            sdtRspPending(scb);
            issueRuiRshutd(scb);
        } else {
            SLI_TRACE(TRC_FLOW, tag, "Not ready: RSHUTD waits for the host's SDT");
        }
        newState(scb, RSHUTD_PENDING, tag);
    }
    // Data no receive took is dropped and its flow read again, so that the
    // host's answers to the close can arrive there.
    static const std::uint8_t bidBit[LUA_FLOW_COUNT] = {BF_LU_NORM, BF_SSCP_NORM, BF_LU_EXP, BF_SSCP_EXP};
    for (u16 flow = 0; flow < LUA_FLOW_COUNT; ++flow) {
        if (scb->inputState[flow] != RUI_PENDING_NO_SLI)
            continue;
        SLI_TRACE(TRC_FLOW, tag, "Dropping waiting data on flow %u", static_cast<unsigned>(flow));
        scb->readVcb[flow] = nullptr;
        scb->inputState[flow] = RUI_OUT_NO_SLI;
        scb->bidFlags &= static_cast<std::uint8_t>(~bidBit[flow]);
        issueRuiRead(scb, flow);
    }
}
