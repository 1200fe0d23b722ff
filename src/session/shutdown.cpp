// The end-of-session exchanges with the host, from the application's
// SLI_CLOSE in IN_SESSION up to RUI_TERM:
//
//   after the host's SHUTD:  CHASE (8) -> SHUTC (11) -> CLEAR_PENDING (10)
//   application's close:     RSHUTD (9) ----------------> CLEAR_PENDING (10)
//   then                     CLEAR answered (12) -> UNBIND answered (13)
//                            -> the UNBIND response's write completes -> RUI_TERM (14)
//
// One handler serves the six states: the inputs they treat alike first
// (commonInput), then the state's row of the table below for the rest.
// RUI_TERM_PENDING and ERROR_PENDING live with the rest of the session layer.
#include "session/shutdown.h"

#include "flow/input.h"
#include "flow/output.h"
#include "posting/completion.h"
#include "rui/return_codes.h"
#include "rui/rui_calls.h"
#include "scb/flows.h"
#include "scb/scb.h"
#include "session/ending.h"
#include "trace/trace.h"
#include "types.h"

namespace {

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

// ---- the exchange as a table ----------------------------------------------------------------
//
// What a shutdown state does with an input that commonInput left to it: a
// write of ours that completed (failed or done), or a good read by its
// message type. One row per state and input: a condition, an action, and
// the next state. The first row whose state, input and condition hold is
// taken; a read of a type with no row of its own takes the state's OTHER
// row; an input with no row at all is dropped.

enum class On : std::uint8_t {
    WRITE_FAILED,  // a write of ours completed with an error
    WRITE_DONE,    // a write of ours completed
    RSP,           // a response from the host
    BIND,
    UNBIND,
    SDT,
    CLEAR,
    OTHER,         // any other request
};

enum class If : std::uint8_t {
    ALWAYS,
    POSITIVE,        // a positive response
    NEGATIVE,        // a negative response
    NOT_READY,       // SF_NOT_READY: the BIND an UNBIND of type 2 announced
    NO_SESSION_LEFT, // LUA_NO_SESION: the RUI session is gone, its reads say so
    BIND_COMING,     // an UNBIND of type 2 (BIND forthcoming)
    UNBIND_RSP_MARK, // the write is the UNBIND response's
    ERI_SET,         // the request's RH has ERI: it is read past, not refused
};

// One input of a state: what came, on which flow, and the state's tag.
struct Input {
    LUA_VERB_RECORD* vcb;
    SCB* scb;
    u16 flow;
    const char* tag;
};

struct Row;
using Action = void (*)(const Input& in, const Row& row);

// STAY as next state: the state does not change.
constexpr std::uint16_t STAY = 0xFFFF;

struct Row {
    SessionState state;
    On on;
    If cond;
    Action action;
    u16 prim;  // codes of failClose
    u32 sec;
    std::uint16_t next;
};

// ---- actions ----

void nothing(const Input&, const Row&) {}
void closeFails(const Input& in, const Row& row) { failClose(in.scb, row.prim, row.sec, in.tag); }
void read(const Input& in, const Row&) { readOn(in.scb, in.flow); }
void refuse(const Input& in, const Row&) {
    negRsp(in.scb, in.vcb, in.flow);
    readOn(in.scb, in.flow);
}
void accept(const Input& in, const Row&) {
    issueRuiPosRsp(in.scb, in.vcb, in.flow, ORIGIN_LIBRARY);
    readOn(in.scb, in.flow);
}
void sendShutc(const Input& in, const Row&) {
    issueRuiShutc(in.scb);
    readOn(in.scb, in.flow);
}
// SDT: the RSHUTD held while not ready goes now.
void acceptSdt(const Input& in, const Row& row) {
    accept(in, row);
    issueRuiRshutd(in.scb);
}
void acceptBind(const Input& in, const Row& row) {
    accept(in, row);
    in.scb->statusFlags &= static_cast<std::uint8_t>(~SF_NOT_READY);
}
// A BIND while ready: the close stays and completes with the RUI_TERM.
void refuseBindAndEnd(const Input& in, const Row&) {
    negRsp(in.scb, in.vcb, in.flow);
    SLI_TRACE(TRC_ERROR, in.tag, "BIND while ready, ending the session");
    sessionShutdown(in.scb);
}
void acceptClear(const Input& in, const Row& row) {
    cutOutboundChains(in.scb, false);
    accept(in, row);
}
// Every UNBIND is answered with the mark that lets UNBIND_RSP_PENDING know
// its write when it completes. A send still held from before the close
// never goes after the answer; the send itself ends with the session.
void answerUnbind(const Input& in, bool positive) {
    cutOutboundChains(in.scb, false);
    if (positive)
        issueRuiPosRsp(in.scb, in.vcb, in.flow, ORIGIN_UNBIND_RSP);
    else
        negRsp(in.scb, in.vcb, in.flow, ORIGIN_UNBIND_RSP);
    readOn(in.scb, in.flow);
}
void acceptUnbind(const Input& in, const Row&) { answerUnbind(in, true); }
void refuseUnbind(const Input& in, const Row&) { answerUnbind(in, false); }
void endAfterUnbindRsp(const Input& in, const Row&) {
    SLI_TRACE(TRC_FLOW, in.tag, "UNBIND response written, ending the session");
    sessionShutdown(in.scb);
}

// ---- the table ----
//
// An UNBIND ends the exchange from every state that waits for the host:
// in CHASE_PENDING and SHUTC_PENDING too, where the host ends the session
// without answering, since waiting on would never end.
constexpr u16 FAILED = LUA_UNSUCCESSFUL;
constexpr u16 SFAIL = LUA_SESSION_FAILURE;

const Row kExchange[] = {
    // state            input             condition          action            close fails with                         next
    {CHASE_PENDING,      On::WRITE_FAILED, If::ALWAYS,          closeFails,       FAILED, LUA_UNEXPECTED_SNA_SEQUENCE, STAY},
    {CHASE_PENDING,      On::RSP,          If::POSITIVE,        sendShutc,        0, 0,                                SHUTC_PENDING},
    {CHASE_PENDING,      On::RSP,          If::NEGATIVE,        closeFails,       SFAIL, LUA_NEG_RSP_TO_CHASE,         STAY},
    {CHASE_PENDING,      On::UNBIND,       If::ALWAYS,          acceptUnbind,     0, 0,                                UNBIND_RSP_PENDING},
    {CHASE_PENDING,      On::OTHER,        If::ALWAYS,          refuse,           0, 0,                                STAY},

    {SHUTC_PENDING,      On::WRITE_FAILED, If::ALWAYS,          closeFails,       FAILED, LUA_RSP_WRITE_FAILED,        STAY},
    {SHUTC_PENDING,      On::RSP,          If::POSITIVE,        read,             0, 0,                                CLEAR_PENDING},
    {SHUTC_PENDING,      On::RSP,          If::NEGATIVE,        closeFails,       FAILED, LUA_NEG_RSP_TO_SHUTC,        STAY},
    {SHUTC_PENDING,      On::UNBIND,       If::ALWAYS,          acceptUnbind,     0, 0,                                UNBIND_RSP_PENDING},
    {SHUTC_PENDING,      On::OTHER,        If::ALWAYS,          refuse,           0, 0,                                STAY},

    {RSHUTD_PENDING,     On::WRITE_FAILED, If::NO_SESSION_LEFT, nothing,          0, 0,                                STAY},
    {RSHUTD_PENDING,     On::WRITE_FAILED, If::ALWAYS,          closeFails,       SFAIL, LUA_UNEXPECTED_SNA_SEQUENCE,  STAY},
    {RSHUTD_PENDING,     On::RSP,          If::POSITIVE,        read,             0, 0,                                CLEAR_PENDING},
    {RSHUTD_PENDING,     On::RSP,          If::NEGATIVE,        closeFails,       SFAIL, LUA_NEG_RSP_TO_RSHUTD,        STAY},
    {RSHUTD_PENDING,     On::BIND,         If::NOT_READY,       acceptBind,       0, 0,                                STAY},
    {RSHUTD_PENDING,     On::BIND,         If::ALWAYS,          refuseBindAndEnd, 0, 0,                                STAY},
    {RSHUTD_PENDING,     On::UNBIND,       If::BIND_COMING,     refuseUnbind,     0, 0,                                UNBIND_RSP_PENDING},
    {RSHUTD_PENDING,     On::UNBIND,       If::ALWAYS,          acceptUnbind,     0, 0,                                UNBIND_RSP_PENDING},
    {RSHUTD_PENDING,     On::SDT,          If::ALWAYS,          acceptSdt,        0, 0,                                STAY},
    {RSHUTD_PENDING,     On::OTHER,        If::ERI_SET,         read,             0, 0,                                STAY},
    {RSHUTD_PENDING,     On::OTHER,        If::ALWAYS,          refuse,           0, 0,                                STAY},

    // A failed write of ours ends the exchange rather than leaving the host
    // waiting for an answer. A response is never answered.
    {CLEAR_PENDING,      On::WRITE_FAILED, If::ALWAYS,          closeFails,       FAILED, LUA_RSP_WRITE_FAILED,        STAY},
    {CLEAR_PENDING,      On::CLEAR,        If::ALWAYS,          acceptClear,      0, 0,                                UNBIND_PENDING},
    {CLEAR_PENDING,      On::UNBIND,       If::ALWAYS,          acceptUnbind,     0, 0,                                UNBIND_RSP_PENDING},
    {CLEAR_PENDING,      On::RSP,          If::ALWAYS,          read,             0, 0,                                STAY},
    {CLEAR_PENDING,      On::OTHER,        If::ALWAYS,          refuse,           0, 0,                                STAY},

    {UNBIND_PENDING,     On::WRITE_FAILED, If::ALWAYS,          closeFails,       FAILED, LUA_RSP_WRITE_FAILED,        STAY},
    {UNBIND_PENDING,     On::UNBIND,       If::ALWAYS,          acceptUnbind,     0, 0,                                UNBIND_RSP_PENDING},
    {UNBIND_PENDING,     On::RSP,          If::ALWAYS,          read,             0, 0,                                STAY},
    {UNBIND_PENDING,     On::OTHER,        If::ALWAYS,          refuse,           0, 0,                                STAY},

    // Only the UNBIND response's write ends the session: a late CLEAR
    // response completing here must not start RUI_TERM before it.
    {UNBIND_RSP_PENDING, On::WRITE_FAILED, If::ALWAYS,          closeFails,       FAILED, LUA_RSP_WRITE_FAILED,        STAY},
    {UNBIND_RSP_PENDING, On::WRITE_DONE,   If::UNBIND_RSP_MARK, endAfterUnbindRsp, 0, 0,                               STAY},
    {UNBIND_RSP_PENDING, On::RSP,          If::ALWAYS,          read,             0, 0,                                STAY},
    {UNBIND_RSP_PENDING, On::OTHER,        If::ALWAYS,          refuse,           0, 0,                                STAY},
};

// Per state: its trace tag and the event-log code (message 810) of an
// unexpected RUI verb in it.
struct StateInfo {
    SessionState state;
    const char* tag;
    int logCode;
};
const StateInfo kStates[] = {
    {RSHUTD_PENDING, "RSHUTD", 5}, {CHASE_PENDING, "CHASE", 6},  {SHUTC_PENDING, "SHUTC", 7},
    {CLEAR_PENDING, "CLEAR", 8},   {UNBIND_PENDING, "UNBND", 9}, {UNBIND_RSP_PENDING, "UNBDR", 10},
};

bool holds(If cond, const Input& in) {
    const LUA_VERB_RECORD* v = in.vcb;
    switch (cond) {
    case If::ALWAYS: return true;
    case If::POSITIVE: return positiveResponse(v);
    case If::NEGATIVE: return !positiveResponse(v);
    case If::NOT_READY: return (in.scb->statusFlags & SF_NOT_READY) != 0;
    case If::NO_SESSION_LEFT: return v->common.lua_sec_rc == LUA_NO_SESION;
    case If::BIND_COMING: return unbindType(v) == UNBIND_TYPE_BIND_FORTHCOMING;
    case If::UNBIND_RSP_MARK: return v->common.lua_correlator == ORIGIN_UNBIND_RSP;
    case If::ERI_SET: return (v->common.lua_rh[1] & LUA_RH1_ERI) != 0;
    }
    return false;
}

On inputOf(const LUA_VERB_RECORD* vcb) {
    if (vcb->common.lua_opcode == RUI_WRITE)
        return goodReturn(vcb) ? On::WRITE_DONE : On::WRITE_FAILED;
    switch (vcb->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_RSP: return On::RSP;
    case LUA_MESSAGE_TYPE_BIND: return On::BIND;
    case LUA_MESSAGE_TYPE_UNBIND: return On::UNBIND;
    case LUA_MESSAGE_TYPE_SDT: return On::SDT;
    case LUA_MESSAGE_TYPE_CLEAR: return On::CLEAR;
    default: return On::OTHER;
    }
}

const Row* findRow(std::uint16_t state, On on, const Input& in) {
    for (const Row& r : kExchange)
        if (r.state == state && r.on == on && holds(r.cond, in))
            return &r;
    return nullptr;
}

}  // namespace

void shutdownExchange(LUA_VERB_RECORD* vcb, SCB* scb) {
    const StateInfo* info = nullptr;
    for (const StateInfo& s : kStates)
        if (s.state == scb->state)
            info = &s;
    if (info == nullptr)
        return;  // not a shutdown state: nothing here is meant for it
    traceEntry(info->tag, vcb);
    if (commonInput(vcb, scb, info->tag, info->logCode))
        return;
    const bool write = vcb->common.lua_opcode == RUI_WRITE;
    const Input in{vcb, scb, write ? u16{NO_FLOW} : findRuiFlow(vcb), info->tag};
    const On on = inputOf(vcb);
    const Row* row = findRow(scb->state, on, in);
    if (row == nullptr && !write)
        row = findRow(scb->state, On::OTHER, in);
    if (row == nullptr)
        return;
    row->action(in, *row);
    if (row->next != STAY)
        newState(scb, static_cast<SessionState>(row->next), info->tag);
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
