// The session's start (states 0 to 6): RUI_INIT, the INITSELF or logon
// (sent again after a wait when the host asks for it), the host's BIND
// and SDT; with SSCP access, the SSCP flow's traffic meanwhile.
#include <cstddef>
#include <cstring>

#include "flow/input.h"
#include "flow/output.h"
#include "flow/receives.h"
#include "flow/ru_size.h"
#include "posting/completion.h"
#include "posting/window_post.h"
#include "rui/due_frames.h"
#include "rui/event_pipe.h"
#include "rui/return_codes.h"
#include "rui/rui_calls.h"
#include "scb/flows.h"
#include "scb/scb.h"
#include "session/ending.h"
#include "session/lu_norm_buffer.h"
#include "session/record_pool.h"
#include "session/sessions.h"
#include "session/states.h"
#include "session/user_exits.h"
#include "trace/trace.h"
#include "types.h"

static void setState(SCB* scb, std::uint16_t state, const char* tag) {
    if (scb->state != state)
        SLI_TRACE(TRC_ERROR, tag, "State %s -> %s", sessionStateName(scb->state), sessionStateName(state));
    scb->state = state;
}

// lua_wait, when the SLI_OPEN's declared length reaches it.
static std::uint16_t openWait(const LUA_VERB_RECORD* openVcb) {
    constexpr std::size_t end = LUA_SPECIFIC_OFFSET + offsetof(LUA_OPEN_SPECIFIC, lua_wait) + 2;
    if (openVcb == nullptr || openVcb->common.lua_verb_length < end) return 0;
    return openVcb->specific.open.lua_wait;
}

static bool sscpAccess(const SCB* scb) { return scb->initType == LUA_INIT_TYPE_PRIM_SSCP; }

// "Fail the OPEN": complete the SLI_OPEN kept in the SCB with the codes.
static void failOpen(SCB* scb, u16 prim, u32 sec) {
    if (scb->openVcb != nullptr) postErrorSCB(scb->openVcb, prim, sec, scb);
    scb->openVcb = nullptr;
}
// "Fail the OPEN later": the codes reach the application with RUI_TERM.
static void failOpenLater(SCB* scb, u16 prim, u32 sec) {
    if (scb->openVcb != nullptr) postDelayErrorSCB(scb->openVcb, prim, sec, scb);
}
// "End the session".
static void endTheSession(SCB* scb) {
    scb->openVcb = nullptr;
    sessionShutdown(scb);
}
// The OPEN fails with the codes and the session ends.
static void openFails(SCB* scb, u16 prim, u32 sec) {
    failOpen(scb, prim, sec);
    endTheSession(scb);
}

// Four sense bytes as they came, kept in wire order in a secondary code.
static u32 senseAsSecondary(const unsigned char* d, u16 length) {
    unsigned char b[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < length && d != nullptr; ++i) b[i] = d[i];
    u32 v;
    std::memcpy(&v, b, 4);
    return v;
}
static u32 senseAsSecondary(u32 sense) {
    const unsigned char b[4] = {static_cast<unsigned char>(sense >> 24), static_cast<unsigned char>(sense >> 16),
                                static_cast<unsigned char>(sense >> 8), static_cast<unsigned char>(sense)};
    return senseAsSecondary(b, 4);
}

static bool isPositiveResponse(const LUA_VERB_RECORD* v) {
    return (v->common.lua_rh[0] & LUA_RH0_RRI) && !(v->common.lua_rh[1] & LUA_RH1_RTI);
}
static bool isFmd(const LUA_VERB_RECORD* v) { return (v->common.lua_rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD; }
static bool isResponse(const LUA_VERB_RECORD* v) { return (v->common.lua_rh[0] & LUA_RH0_RRI) != 0; }
// A request that asks for a definite response: a response is never
// answered, and one that asks for exception responses only, or none, gets
// no positive one.
static bool wantsPositiveResponse(const LUA_VERB_RECORD* v) {
    const std::uint8_t rh1 = v->common.lua_rh[1];
    return !isResponse(v) && (rh1 & (LUA_RH1_DR1I | LUA_RH1_DR2I)) && !(rh1 & LUA_RH1_ERI);
}
static void answerIfAsked(SCB* scb, LUA_VERB_RECORD* request, u16 flow) {
    if (wantsPositiveResponse(request)) issueRuiPosRsp(scb, request, flow, ORIGIN_LIBRARY);
}

static void postToWindow(SCB* scb, u32 msg) {
    if (scb->hwnd != 0 && msg != 0) postWindowMessage(scb->hwnd, msg, 0, 0);
}

// SSCP access before IN_SESSION (below).
static void processInitBid(LUA_VERB_RECORD* vcb, SCB* scb);
static void inputStateInitFilter(LUA_VERB_RECORD* vcb, SCB* scb);
static void sscpInitFilter(LUA_VERB_RECORD* vcb, SCB* scb);
static void postStatusInitComplete(SCB* scb);

// Sets the wait before the INITSELF or logon is sent again: a pool record
// with this opcode, run through the state machine when the OPEN's lua_wait
// has passed. Never given to the RUI service.
constexpr u16 RUI_RETRY_TIMER = 0x80F1;

// ---- while the session starts (states 1 to 6) ------------------------------------------
//
// What the start-up states do alike, in one place: every application verb,
// a read that failed (the session fails), and the RUI verbs none of them
// expects (logged with logCode). With SSCP
// access a receive, a send (once the RUI_INIT has completed) and a bid run
// on the SSCP flow; without it they find no session yet. Returns false for
// an RUI verb the state handles itself.
static bool startUpVerb(LUA_VERB_RECORD* vcb, SCB* scb, bool sendsTaken, int logCode) {
    const bool sscp = sscpAccess(scb);
    const std::uint16_t opcode = vcb->common.lua_opcode;
    switch (opcode) {
    case SLI_OPEN:
        postErrorSCB(vcb, LUA_UNSUCCESSFUL, LUA_SESSION_ALREADY_OPEN, scb);
        return true;
    case SLI_CLOSE:
        scb->closeVcb = vcb;
        openFails(scb, LUA_CANCELLED, LUA_SESSION_TERMINATED);
        return true;
    case SLI_RECEIVE:
    case SLI_SEND:
    case SLI_BID:
        if (!sscp || (opcode == SLI_SEND && !sendsTaken))
            postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
        else if (opcode == SLI_BID)
            processInitBid(vcb, scb);
        else
            sscpInitFilter(vcb, scb);
        return true;
    case SLI_PURGE:
        purgeVerb(vcb, scb);
        return true;
    case RUI_TERM:
    case RUI_BID:
        SLI_LOG(SLI_MSG_UNEXPECTED, "%d", logCode);
        openFails(scb, LUA_SESSION_FAILURE, LUA_UNEXPECTED_RUI_VERB);
        return true;
    case RUI_READ:
        if (goodReturn(vcb)) return false;
        sessionFailure(scb, vcb->common.lua_sec_rc);
        return true;
    default:
        return false;
    }
}

// A write the output or the input machine issued.
static bool flowMachinesWrite(const LUA_VERB_RECORD* vcb) {
    return vcb->common.lua_correlator == ORIGIN_OUTPUT || vcb->common.lua_correlator == ORIGIN_INPUT;
}

// A write that completed before IN_SESSION: one of the flow machines' goes
// to them; a failed one of the library's own fails the OPEN with the codes.
static void startUpWrite(LUA_VERB_RECORD* vcb, SCB* scb, bool flowMachines, u16 prim, u32 sec) {
    if (flowMachines)
        sscpInitFilter(vcb, scb);
    else if (!goodReturn(vcb))
        openFails(scb, prim, sec);
}

// ---- state 0 ----------------------------------------------------------------------------

void noSession(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "msta1", "noSession");
    const std::uint16_t opcode = vcb->common.lua_opcode;
    if (opcode & LUA_OPCODE_RUI) return;  // nothing issued yet: cannot be ours
    if (vcb->common.lua_resv56[LUA_RESV_ENTRY_KIND] == LUA_ENTRY_KIND_KORVAN) scb->hwnd = vcb->common.lua_post_handle;
    if (opcode == SLI_OPEN) {
        scb->openVcb = vcb;
        scb->initType = vcb->specific.open.lua_init_type;
        issueRuiInit(scb, vcb);
        setState(scb, sscpAccess(scb) ? RUI_INIT_PENDING_SSCP_ACCESS : RUI_INIT_PENDING, "msta1");
        return;
    }
    postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
    sessionShutdown(scb);
}

// ---- states 1 and 2 ---------------------------------------------------------------------

static void initiationStep(SCB* scb) {
    switch (scb->initType) {
    case LUA_INIT_TYPE_SEC_IS:
    case LUA_INIT_TYPE_SEC_LOG: {
        if (scb->openVcb == nullptr) break;
        u16 prim = 0;
        u32 sec = 0;
        if (issueRuiUserInit(scb, scb->openVcb, &prim, &sec)) {
            setState(scb, BIND_PENDING, "INITP");
            break;
        }
        // Refused or failed inside the call: nothing will come of it, so
        // the OPEN ends with the write's own codes.
        SLI_TRACE(TRC_ERROR, "INITP", "INITSELF or logon not written, rc = %04X/%08X", prim, sec);
        openFails(scb, prim, sec);
        break;
    }
    case LUA_INIT_TYPE_PRIM:
        setState(scb, BIND_PENDING, "INITP");
        break;
    default:
        postStatusInitComplete(scb);
        setState(scb, BIND_PENDING_SSCP_ACCESS, "INITP");
        break;
    }
}

void ruiInitPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "INITP", "ruiInitPending");
    if (vcb->common.lua_opcode == RUI_READ && !(scb->statusFlags & SF_RUI_INIT_DONE))
        SLI_LOG(SLI_MSG_UNEXPECTED, "%d", 2);
    if (startUpVerb(vcb, scb, false, 1)) return;
    switch (vcb->common.lua_opcode) {
    case RUI_INIT:
        if (!goodReturn(vcb)) {
            scb->statusFlags |= SF_RUI_INIT_DONE;  // completed, if without a session
            openFails(scb, vcb->common.lua_prim_rc, vcb->common.lua_sec_rc);
            return;
        }
        scb->statusFlags |= SF_RUI_INIT_DONE;
        scb->sessid = vcb->common.lua_sid;
        // The first pass stored it already; the record is the application's
        // while the OPEN is in progress, so it is written only if it differs.
        if (scb->openVcb != nullptr && scb->openVcb->common.lua_sid != scb->handle)
            scb->openVcb->common.lua_sid = scb->handle;
        issueRuiRead(scb, SSCP_EXP);
        issueRuiRead(scb, LU_EXP);
        issueRuiRead(scb, SSCP_NORM);
        initiationStep(scb);
        return;
    case RUI_WRITE:
        // Nothing is written before RUI_INIT has completed, and its pass
        // leaves this state.
        if (scb->statusFlags & SF_RUI_INIT_DONE) initiationStep(scb);
        return;
    case RUI_READ: {
        const u16 flow = findRuiFlow(vcb);
        if (!isFmd(vcb)) {
            ipcInput(vcb);  // handled again once the state has moved on
            return;
        }
        answerIfAsked(scb, vcb, flow);
        issueRuiRead(scb, flow);
        return;
    }
    default:
        return;
    }
}

// ---- states 3 and 4 ---------------------------------------------------------------------

// The wait is a due time of the state-machine thread, not a sleep: the
// session, and every other, goes on meanwhile (a close ends it at once),
// and the INITSELF or logon is sent again when the timer's record comes
// back (retryDue).
static u16 retryLogon(LUA_VERB_RECORD* openVcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "RTLOG", "retryLogon");
    const std::uint16_t wait = openWait(openVcb);
    if (wait == 0) return 0;
    if (scb->initType != LUA_INIT_TYPE_SEC_IS && scb->initType != LUA_INIT_TYPE_SEC_LOG) return 0;
    RuiVcb* timer = allocateRUI(scb);
    if (timer == nullptr) return 0;
    timer->common.lua_verb = LUA_VERB;
    timer->common.lua_verb_length = LUA_RUI_LENGTH;
    timer->common.lua_opcode = RUI_RETRY_TIMER;
    if (!ipcRunLater(timer, static_cast<u32>(wait) * 1000u)) {
        freeRUI(timer, scb);
        return 0;
    }
    SLI_TRACE(TRC_FLOW, "RTLOG", "INITSELF or logon again in %u s", unsigned(wait));
    return 1;
}

// The retry's wait is over: the INITSELF or logon goes out again.
static void retryDue(SCB* scb) {
    if (scb->openVcb == nullptr) return;
    u16 prim = 0;
    u32 sec = 0;
    if (issueRuiUserInit(scb, scb->openVcb, &prim, &sec)) return;
    SLI_TRACE(TRC_ERROR, "RTLOG", "Retry not written, rc = %04X/%08X", prim, sec);
    openFails(scb, LUA_SESSION_FAILURE, LUA_LOGON_RETRY_FAILED);
}

// A retry still waiting is dropped once the BIND has been taken.
static void dropRetries(SCB* scb) {
    void* due[kRuiPoolSize];
    const int n = ipcTakeDue(scb, due, kRuiPoolSize);
    for (int i = 0; i < n; ++i) freeRUI(static_cast<RuiVcb*>(due[i]), scb);
}

static bool retrySense(const unsigned char* d) {
    return d[0] == 0x08 && (d[1] == 0x01 || d[1] == 0x05 || d[1] == 0x7D);
}

static void bindResponseHandling(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    const u16 n = vcb->common.lua_data_length;
    const unsigned char* d = vcb->common.lua_data_ptr;
    if (n < 2 || d == nullptr || isPositiveResponse(vcb)) {
        issueRuiRead(scb, flow);
        return;
    }
    if (retrySense(d)) {
        const bool noWait = openWait(scb->openVcb) == 0;
        if (noWait) {
            failOpenLater(scb, LUA_SESSION_FAILURE, senseAsSecondary(d, n));
            endTheSession(scb);
            return;
        }
        if (retryLogon(scb->openVcb, scb)) {
            issueRuiRead(scb, flow);
        } else {
            openFails(scb, LUA_SESSION_FAILURE, LUA_LOGON_RETRY_FAILED);
        }
        return;
    }
    // The INITSELF or logon is the one request the library has sent on
    // SSCP_NORM, so a negative response there rejects it: bytes 4 to 6,
    // when the RU has them, name the request (an INITSELF's begin 01 06 81;
    // a logon is SSCP data, its bytes anything).
    const bool fromSscp = flow == SSCP_NORM && n >= 4;
    const bool namesInitself = n >= 7 && d[4] == 0x01 && d[5] == 0x06 && d[6] == 0x81;
    const bool rejected = namesInitself || (fromSscp && scb->initType == LUA_INIT_TYPE_SEC_LOG) ||
                          (fromSscp && scb->initType == LUA_INIT_TYPE_SEC_IS && n < 7);
    if (rejected) {
        failOpenLater(scb, LUA_SESSION_FAILURE, senseAsSecondary(d, n));
        endTheSession(scb);
        return;
    }
    issueRuiRead(scb, flow);
}

static void otherMessageHandling(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    answerIfAsked(scb, vcb, flow);
    if (!isFmd(vcb)) {
        issueRuiRead(scb, flow);
        return;
    }
    const u16 n = vcb->common.lua_data_length;
    const unsigned char* d = vcb->common.lua_data_ptr;
    const bool notify = n >= 3 && d != nullptr &&
                        ((d[0] == 0x81 && d[1] == 0x06 && d[2] == 0x20) || (d[0] == 0x01 && d[1] == 0x06 && d[2] == 0x04));
    if (notify && !retryLogon(scb->openVcb, scb)) {
        openFails(scb, LUA_SESSION_FAILURE, LUA_LOGON_RETRY_FAILED);
        return;
    }
    issueRuiRead(scb, flow);
}

// The BIND bytes the checks read: 1, 2, 3, 10 and 11.
static constexpr u16 kBindMinLength = 12;
static constexpr u32 kSenseRuLength = 0x10020000;  // RU length error

static void rejectBindLater(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow, u32 sense) {
    issueRuiNegRsp(scb, vcb, sense, flow, ORIGIN_LIBRARY);
    failOpenLater(scb, LUA_SESSION_FAILURE, senseAsSecondary(sense));
    endTheSession(scb);
}

static void bindHandling(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    const u16 n = vcb->common.lua_data_length;
    const unsigned char* ru = vcb->common.lua_data_ptr;
    if (n < kBindMinLength || ru == nullptr) {
        rejectBindLater(vcb, scb, flow, kSenseRuLength);
        return;
    }
    if (ru[2] != 3 && ru[2] != 4) {
        rejectBindLater(vcb, scb, flow, 0x08350002);
        return;
    }
    if (ru[3] != 3 && ru[3] != 4) {
        rejectBindLater(vcb, scb, flow, 0x08350003);
        return;
    }
    if (scb->bindRoutine != nullptr) {
        u32 sense = 0;
        if (!callLuaDll(vcb, scb, EXIT_BIND, &sense)) {
            issueRuiNegRsp(scb, vcb, sense, flow, ORIGIN_LIBRARY);
            openFails(scb, LUA_SESSION_FAILURE, LUA_BIND_ROUTINE_FAILED);
            return;
        }
    }
    const u16 sendSize = getRuSize(ru[10]);
    const u16 recvSize = getRuSize(ru[11]);
    // A size byte that decodes to 0 would leave no room to send or receive.
    if (sendSize == 0 || recvSize == 0) {
        rejectBindLater(vcb, scb, flow, sendSize == 0 ? 0x0835000A : 0x0835000B);
        return;
    }
    scb->maxSendRuSize = sendSize;
    scb->luNormRuSize = recvSize;
    if (!allocateLuNormBuffer(scb, scb->luNormRuSize)) {
        issueRuiNegRsp(scb, vcb, 0x0812000D, flow, ORIGIN_LIBRARY);
        openFails(scb, LUA_SESSION_FAILURE, LUA_SENSE_NO_BUFFER);
        return;
    }
    if (scb->bindRoutine != nullptr && ru[1] == 0)
        issueRuiNegotiableBind(scb, vcb, flow, ORIGIN_LIBRARY);
    else
        issueRuiPosRsp(scb, vcb, flow, ORIGIN_LIBRARY);
    setState(scb, SDT_PENDING, "BINDP");
    dropRetries(scb);
    issueRuiRead(scb, flow);
    if (flow != LU_NORM) issueRuiRead(scb, LU_NORM);  // one read per flow, never two
    postToWindow(scb, uiPostMessageBind);
}

void bindPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "BINDP", "bindPending");
    if (startUpVerb(vcb, scb, true, 3)) return;
    const bool sscp = sscpAccess(scb);
    switch (vcb->common.lua_opcode) {
    case RUI_WRITE: {
        // The input machine's responses (a request it answered on a flow it
        // runs before the BIND) take their flow out of waiting for them.
        const u32 origin = vcb->common.lua_correlator;
        const bool flowMachines = origin == ORIGIN_OUTPUT || (sscp && origin == ORIGIN_INPUT);
        startUpWrite(vcb, scb, flowMachines, LUA_SESSION_FAILURE, LUA_UNEXPECTED_SNA_SEQUENCE);
        return;
    }
    case RUI_RETRY_TIMER:
        retryDue(scb);
        return;
    case RUI_READ: {
        const u16 flow = findRuiFlow(vcb);
        const std::uint8_t type = vcb->common.lua_message_type;
        if (type == LUA_MESSAGE_TYPE_BIND) {
            bindHandling(vcb, scb, flow);
        } else if (sscp) {
            sscpInitFilter(vcb, scb);
        } else if (type == LUA_MESSAGE_TYPE_RSP) {
            bindResponseHandling(vcb, scb, flow);
        } else {
            otherMessageHandling(vcb, scb, flow);
        }
        return;
    }
    default:
        return;
    }
}

// ---- states 5 and 6 ---------------------------------------------------------------------

static void stsnHandling(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    if (scb->stsnRoutine != nullptr) {
        u32 sense = 0;
        if (!callLuaDll(vcb, scb, EXIT_STSN, &sense)) {
            issueRuiNegRsp(scb, vcb, sense, flow, ORIGIN_LIBRARY);
            openFails(scb, LUA_SESSION_FAILURE, LUA_STSN_ROUTINE_FAILED);
            return;
        }
        issueRuiPosRspWithData(scb, vcb, flow, ORIGIN_LIBRARY, vcb->common.lua_data_length, vcb->common.lua_data_ptr);
    } else {
        // Request code and result byte 0 (no action asked of either side).
        const unsigned char rsp[6] = {LUA_MESSAGE_TYPE_STSN, 0, 0, 0, 0, 0};
        issueRuiPosRspWithData(scb, vcb, flow, ORIGIN_LIBRARY, sizeof rsp, rsp);
    }
    issueRuiRead(scb, flow);
    postToWindow(scb, uiPostMessageStsn);
}

void sdtPending(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "SDT_P", "sdtPending");
    const bool sscp = sscpAccess(scb);
    if (startUpVerb(vcb, scb, true, 3)) return;
    switch (vcb->common.lua_opcode) {
    case RUI_WRITE:
        // The application's SSCP sends are the output machine's; every
        // other write is the library's own, with SSCP access as without.
        startUpWrite(vcb, scb, sscp && flowMachinesWrite(vcb), LUA_UNSUCCESSFUL, LUA_RSP_WRITE_FAILED);
        return;
    case RUI_READ: {
        const u16 flow = findRuiFlow(vcb);
        switch (vcb->common.lua_message_type) {
        case LUA_MESSAGE_TYPE_RSP:
            if (sscp)
                sscpInitFilter(vcb, scb);
            else
                issueRuiRead(scb, flow);
            return;
        case LUA_MESSAGE_TYPE_UNBIND:
            openFails(scb, LUA_SESSION_FAILURE, LUA_UNBIND_RECEIVED);
            return;
        case LUA_MESSAGE_TYPE_SDT:
            issueRuiPosRsp(scb, vcb, flow, ORIGIN_OUTPUT);
            if (scb->openVcb != nullptr) postCompleteSCB(scb->openVcb, scb);
            scb->openVcb = nullptr;
            issueRuiRead(scb, flow);
            setState(scb, IN_SESSION, "SDT_P");
            return;
        case LUA_MESSAGE_TYPE_STSN:
            stsnHandling(vcb, scb, flow);
            return;
        case LUA_MESSAGE_TYPE_CRV:
            issueRuiNegRsp(scb, vcb, 0x08010000, flow, ORIGIN_LIBRARY);
            openFails(scb, LUA_UNSUCCESSFUL, LUA_CRV_REJECTED);
            return;
        default:
            if (vcb->common.lua_flag2 & LUA_FLOW_SSCP_NORM) {
                if (sscp) {
                    sscpInitFilter(vcb, scb);
                } else {
                    answerIfAsked(scb, vcb, flow);
                    issueRuiRead(scb, flow);
                }
                return;
            }
            openFails(scb, LUA_UNSUCCESSFUL, LUA_UNEXPECTED_SNA_SEQUENCE);
            return;
        }
    }
    default:
        return;
    }
}

// ---- SSCP access before IN_SESSION ------------------------------------------------------

static void processInitBid(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "PINBD", "processInitBid");
    bidHandling(vcb, scb, true);
}

static void inputStateInitFilter(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "INFLT", "inputStateInitFilter");
    if (vcb->common.lua_flag1 & LUA_FLOW_SSCP_NORM)
        inputStateMachine(vcb, scb);
    else
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
}

static void sscpInitFilter(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "SSIFL", "sscpInitFilter");
    switch (vcb->common.lua_opcode) {
    case SLI_RECEIVE:
        inputStateInitFilter(vcb, scb);
        return;
    case SLI_SEND:
        if ((vcb->common.lua_flag1 & LUA_FLOW_SSCP_NORM) && !(scb->statusFlags & SF_INIT_COMPLETE_PENDING))
            outputStateMachine(vcb, scb);
        else
            postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
        return;
    case RUI_WRITE:
        writeToItsMachine(vcb, scb);
        return;
    default:
        inputStateMachine(vcb, scb);
        return;
    }
}

static void postStatusInitComplete(SCB* scb) {
    SLI_TRACE(TRC_FLOW, "PSICP", "postStatusInitComplete");
    scb->statusFlags |= SF_INIT_COMPLETE_PENDING;
    if (scb->bidPending) {
        scb->bidPending = 0;
        postStatus(scb->bidVcb, scb);
    } else if (scb->inputState[SSCP_NORM] == SLI_PENDING_NO_RUI && scb->receiveVcb[SSCP_NORM] != nullptr) {
        LUA_VERB_RECORD* r = scb->receiveVcb[SSCP_NORM];
        scb->receiveVcb[SSCP_NORM] = nullptr;
        scb->inputState[SSCP_NORM] = RUI_OUT_NO_SLI;
        // The same receive may wait on other flows too: it completes once.
        for (int f = 0; f < LUA_FLOW_COUNT; ++f)
            if (scb->receiveVcb[f] == r) purgeSliRecv(scb, static_cast<u16>(f));
        postStatus(r, scb);
    }
}
