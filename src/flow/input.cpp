// Input state machine: matches the RUs arriving on each flow (completed
// RUI_READs) with the application's SLI_RECEIVEs, spreads inbound chains
// over one receive, answers a pending SLI_BID and returns session status.
// The host's session-control requests it hands to host_requests.cpp
// (sliIntMessageHandler).
//
// Every read is made into the flow's own buffer and copied into the
// receive from there, so the RUI service never writes into an application
// buffer: a receive that ends another way while its chain is still coming
// (a status, a purge, a session failure) is never written to afterwards, and
// a chain's position is taken from its own receive, so chains on two flows
// at once never share one.
//
// A little per-flow state of the outstanding read lives in the SCB
// (readMarks): whether it continues a chain, whether that chain has already
// lost data, and whether the LU_NORM read was withdrawn at an UNBIND until
// the next BIND. Issuing a read clears them; they are set just after.
#include "flow/input.h"
#include "flow/input_shared.h"

#include <cstring>

#include <platform/os.h>

#include "entry/validate.h"
#include "flow/receives.h"
#include "lock/library_lock.h"
#include "posting/completion.h"
#include "posting/record_hold.h"
#include "posting/window_post.h"
#include "rui/event_pipe.h"
#include "rui/return_codes.h"
#include "rui/rui_calls.h"
#include "scb/flows.h"
#include "scb/scb.h"
#include "session/ending.h"
#include "session/record_pool.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

namespace {

using Byte = unsigned char;


bool isSliVerb(const LUA_VERB_RECORD* v) { return (v->common.lua_opcode & LUA_OPCODE_RUI) == 0; }
bool isResponse(const LUA_VERB_RECORD* v) { return (v->common.lua_rh[0] & LUA_RH0_RRI) != 0; }

// A response that arrives inside an inbound chain is not part of it: it is
// copied out of the flow's read (which goes on with the chain) into a pool
// record and given to a receive of its own after the chain. False when
// there is no room for it (the pass then fails the session).
bool holdResponse(SCB* scb, u16 flow, const LUA_VERB_RECORD* read) {
    RuiVcb* h = scb->heldRspCount[flow] < kHeldRspMax ? allocateRUI(scb) : nullptr;
    if (h == nullptr) {
        SLI_TRACE(TRC_ERROR, "iMHCH", "No room to hold a response inside a chain, flow %u", unsigned(flow));
        scb->poolExhausted = 1;
        return false;
    }
    std::memcpy(&h->common, &read->common, sizeof h->common);
    const u16 got = read->common.lua_data_length < read->common.lua_max_length ? read->common.lua_data_length
                                                                                : read->common.lua_max_length;
    const u16 keep = got < kRuiSpareBytes ? got : static_cast<u16>(kRuiSpareBytes);
    if (keep > 0 && read->common.lua_data_ptr != nullptr) std::memcpy(h->spare, read->common.lua_data_ptr, keep);
    h->common.lua_data_ptr = h->spare;
    h->common.lua_data_length = keep;
    h->common.lua_max_length = static_cast<u16>(kRuiSpareBytes);
    if (keep < got || read->common.lua_sec_rc == LUA_DATA_TRUNCATED) {
        // Longer than a response's sense and request bytes ever are: the
        // receive is told that some of it is missing.
        h->common.lua_prim_rc = LUA_UNSUCCESSFUL;
        h->common.lua_sec_rc = LUA_DATA_TRUNCATED;
    }
    scb->heldRsp[flow][scb->heldRspCount[flow]++] = static_cast<std::uint8_t>(h - scb->pool->records);
    SLI_TRACE(TRC_FLOW, "iMHCH", "Response inside a chain held, flow %u", unsigned(flow));
    return true;
}

RuiVcb* takeHeldResponse(SCB* scb, u16 flow) {
    if (scb->heldRspCount[flow] == 0) return nullptr;
    RuiVcb* h = &scb->pool->records[scb->heldRsp[flow][0]];
    for (int i = 1; i < scb->heldRspCount[flow]; ++i) scb->heldRsp[flow][i - 1] = scb->heldRsp[flow][i];
    scb->heldRsp[flow][--scb->heldRspCount[flow]] = 0;
    return h;
}

// A flow that finished a response goes back to waiting for data, for the
// receive it holds if it holds one.
void leaveRspPending(SCB* scb, u16 flow, const char* tag) {
    setInputState(scb, flow, scb->receiveVcb[flow] != nullptr ? SLI_PENDING_NO_RUI : RUI_OUT_NO_SLI, tag);
}

// Takes a receive off every flow but one, leaving a flow that waits for the
// library's response in that state.
void removeFromOtherFlows(SCB* scb, LUA_VERB_RECORD* recv, u16 keep) {
    for (u16 f = 0; f < LUA_FLOW_COUNT; ++f) {
        if (f == keep || scb->receiveVcb[f] != recv) continue;
        scb->receiveVcb[f] = nullptr;
        if (scb->inputState[f] == SLI_PENDING_NO_RUI) scb->inputState[f] = RUI_OUT_NO_SLI;
    }
}

void copyFlowBits(LUA_VERB_RECORD* to, const LUA_VERB_RECORD* from) {
    setFlag2FlowBits(to, from->common.lua_flag2, true);
}

// Appends an RU of a chain to its receive; false when some of it did not fit.
bool appendToReceive(LUA_VERB_RECORD* recv, const LUA_VERB_RECORD* read) {
    const u16 have = recv->common.lua_data_length;
    const u16 room = recv->common.lua_max_length > have ? static_cast<u16>(recv->common.lua_max_length - have) : 0;
    const u16 got = read->common.lua_data_length;
    const u16 n = got < read->common.lua_max_length ? got : read->common.lua_max_length;
    const u16 take = n < room ? n : room;
    if (take > 0 && read->common.lua_data_ptr != nullptr)
        std::memcpy(recv->common.lua_data_ptr + have, read->common.lua_data_ptr, take);
    recv->common.lua_data_length = static_cast<u16>(have + take);
    return take == n && n == got && read->common.lua_sec_rc != LUA_DATA_TRUNCATED;
}

// The RH of a whole chain: first RU's bits, with the end-of-chain ones of
// the last RU.
void mergeChainRh(Byte* rh, const Byte* last) {
    rh[0] = static_cast<Byte>(rh[0] | (last[0] & ~LUA_RH0_RESERVED));
    const Byte fromLast = LUA_RH1_DR1I | LUA_RH1_DR2I | LUA_RH1_ERI;
    rh[1] = static_cast<Byte>((rh[1] & ~fromLast) | (last[1] & fromLast) | (last[1] & (LUA_RH1_QRI | LUA_RH1_PI)));
    rh[2] = static_cast<Byte>(rh[2] | (last[2] & (LUA_RH2_BBI | LUA_RH2_EBI | LUA_RH2_CDI | LUA_RH2_CSI |
                                                  LUA_RH2_EDI | LUA_RH2_PDI)));
}

}  // namespace

// ---- shared with the host requests (input_shared.h) ----------------------------------

// ---- per-flow marks of the outstanding read (SCB readMarks) ---------------------------

// The next read on a flow; continuing a chain or not. Issuing it cleared
// the flow's marks; they are set here, just after.
void readNext(SCB* scb, u16 flow, bool chain, bool dropped) {
    if (scb->readMarks[flow].withdrawn) {
        // The record is still the service's, or its completion is still to
        // come: it is issued again once that is done (withdrawnReadBack).
        SLI_TRACE(TRC_ERROR, "iRdNx", "Read of flow %u still out, not issued again", unsigned(flow));
        return;
    }
    issueRuiRead(scb, flow);
    scb->readMarks[flow] = SCB::ReadMarks{static_cast<Byte>(chain ? 1 : 0), static_cast<Byte>(dropped ? 1 : 0), 0, 0};
}

// Held responses of a flow that no receive will take (the LU-LU session
// they answered is unbound).
void dropHeldResponses(SCB* scb, u16 flow) {
    while (RuiVcb* h = takeHeldResponse(scb, flow)) freeRUI(h, scb);
}

void setInputState(SCB* scb, u16 flow, u16 state, const char* tag) {
    scb->inputState[flow] = state;
    const unsigned level = (state == RUI_PENDING_NO_SLI || state == RUI_OUT_NO_SLI) ? TRC_ERROR : TRC_FLOW;
    SLI_TRACE(level, tag, "Flow %u input state = %s", unsigned(flow), inputStateName(state));
}

void clearBit(std::uint8_t& flags, std::uint8_t bit) { flags = static_cast<std::uint8_t>(flags & ~bit); }

// Answers a request and reads on: the flow waits for the response's write.
void respondAndRead(SCB* scb, LUA_VERB_RECORD* request, u16 flow) {
    issueRuiPosRsp(scb, request, flow, ORIGIN_INPUT);
    setInputState(scb, flow, INPUT_RSP_PENDING, "iSIMH");
    readNext(scb, flow);
}

void postSessionWindow(SCB* scb, u32 msg) {
    if (scb->hwnd != 0 && msg != 0) postWindowMessage(scb->hwnd, msg, 0, 0);
}

// ---- data delivery ---------------------------------------------------------------------

static void ruiPendingSliPending(LUA_VERB_RECORD* recv, LUA_VERB_RECORD* read, SCB* scb, u16 flow);
static void noRuiNoSli(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow);

// Where a flow would read on after a message, a response held back from a
// chain comes first, with no read outstanding meanwhile: to the receive
// waiting on the flow, or kept for the next one.
static void readOrPresent(SCB* scb, u16 flow) {
    const u16 state = scb->inputState[flow];
    const bool waiting = state == SLI_PENDING_NO_RUI && scb->receiveVcb[flow] != nullptr;
    if (scb->heldRspCount[flow] == 0 || (state != RUI_OUT_NO_SLI && !waiting)) {
        readNext(scb, flow);
        return;
    }
    RuiVcb* held = takeHeldResponse(scb, flow);
    scb->readMarks[flow].chain = 0;
    scb->readMarks[flow].dropped = 0;
    if (waiting)
        ruiPendingSliPending(scb->receiveVcb[flow], asVcb(held), scb, flow);
    else
        noRuiNoSli(asVcb(held), scb, flow);
}

static void ruiPendingSliPending(LUA_VERB_RECORD* recv, LUA_VERB_RECORD* read, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "iRPSP", "In ruiPendingSliPending, flow %u", unsigned(flow));
    removeFromOtherFlows(scb, recv, flow);
    scb->readVcb[flow] = nullptr;
    if (!(read->common.lua_rh[0] & LUA_RH0_BCI)) {
        SLI_TRACE(TRC_ERROR, "iRPSP", "RU without BCI where a chain must begin");
        scb->receiveVcb[flow] = nullptr;
        setInputState(scb, flow, RUI_OUT_NO_SLI, "iRPSP");
        postErrorSCB(recv, LUA_SESSION_FAILURE, LUA_SENSE_CHAIN_NO_BCI, scb);
        sessionShutdown(scb);
        return;
    }
    const bool truncated = copyReceiveData(recv, read, scb) != 0;
    // A response held back from a chain lived in a pool record of its own.
    const bool held = read != asVcb(&scb->readRuiVcb[flow]);
    if (held || (read->common.lua_rh[0] & LUA_RH0_ECI)) {
        scb->receiveVcb[flow] = nullptr;
        setInputState(scb, flow, RUI_OUT_NO_SLI, "iRPSP");
        resetBidState(read, scb);
        if (held) freeRUI(reinterpret_cast<RuiVcb*>(read), scb);
        readOrPresent(scb, flow);
        if (truncated)
            postErrorSCB(recv, LUA_UNSUCCESSFUL, LUA_DATA_TRUNCATED, scb);
        else
            postCompleteSCB(recv, scb);
        return;
    }
    SLI_TRACE(TRC_FLOW, "iRPSP", "First RU of a chain, %u bytes", unsigned(recv->common.lua_data_length));
    scb->receiveVcb[flow] = recv;
    setInputState(scb, flow, INPUT_MIDDLE_CHAIN, "iRPSP");
    readNext(scb, flow, true, truncated);
}

static void noRuiNoSli(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "iNRNS", "In noRuiNoSli, flow %u", unsigned(flow));
    if (vcb->common.lua_opcode != RUI_READ) return;
    if (isInternalMessage(vcb->common.lua_message_type)) {
        sliIntMessageHandler(vcb, scb, flow);
        return;
    }
    if (scb->bidPending && scb->bidVcb != nullptr) {
        processBidData(scb->bidVcb, vcb);
        setBidState(vcb, scb);
        scb->bidPending = 0;
        postCompleteSCB(scb->bidVcb, scb);
    }
    scb->readVcb[flow] = vcb;
    setInputState(scb, flow, RUI_PENDING_NO_SLI, "iNRNS");
}

static void ruiPendingNoSli(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "iRPNS", "In ruiPendingNoSli, flow %u", unsigned(flow));
    if (vcb->common.lua_opcode != SLI_RECEIVE || scb->readVcb[flow] == nullptr) {
        SLI_TRACE(TRC_ERROR, "iRPNS", "Verb %04X ignored", unsigned(vcb->common.lua_opcode));
        return;
    }
    scb->receiveVcb[flow] = vcb;
    ruiPendingSliPending(vcb, scb->readVcb[flow], scb, flow);
}

static void sliPendingNoRui(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "iSPNR", "In sliPendingNoRui, flow %u", unsigned(flow));
    if (vcb->common.lua_opcode != RUI_READ) {
        SLI_TRACE(TRC_ERROR, "iSPNR", "Verb %04X ignored", unsigned(vcb->common.lua_opcode));
        return;
    }
    if (isInternalMessage(vcb->common.lua_message_type)) {
        sliIntMessageHandler(vcb, scb, flow);
        return;
    }
    LUA_VERB_RECORD* recv = scb->receiveVcb[flow];
    if (recv == nullptr) {  // the receive went another way: keep the data
        noRuiNoSli(vcb, scb, flow);
        return;
    }
    ruiPendingSliPending(recv, vcb, scb, flow);
}

static void inputMiddleChain(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iMHCH", "In inputMiddleChain, flow %u", unsigned(flow));
    if (isSliVerb(vcb)) {
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_RECEIVE_ALREADY_ACTIVE, scb);
        return;
    }
    if (vcb->common.lua_opcode != RUI_READ) return;
    LUA_VERB_RECORD* recv = scb->receiveVcb[flow];
    const SCB::ReadMarks mark = scb->readMarks[flow];
    if (isResponse(vcb)) {
        if (holdResponse(scb, flow, vcb)) readNext(scb, flow, true, mark.dropped);
        return;
    }
    const bool last = (vcb->common.lua_rh[0] & LUA_RH0_ECI) != 0;
    if (recv == nullptr) {
        setInputState(scb, flow, RUI_OUT_NO_SLI, "iMHCH");
        if (last)
            readOrPresent(scb, flow);
        else
            readNext(scb, flow, true);
        return;
    }
    if (vcb->common.lua_message_type == LUA_MESSAGE_TYPE_CANCEL) {
        SLI_TRACE(TRC_ERROR, "iMHCH", "CANCEL in the middle of a chain");
        scb->receiveVcb[flow] = nullptr;
        scb->readVcb[flow] = nullptr;
        std::memcpy(recv->common.lua_th, vcb->common.lua_th, sizeof recv->common.lua_th);
        std::memcpy(recv->common.lua_rh, vcb->common.lua_rh, sizeof recv->common.lua_rh);
        copyFlowBits(recv, vcb);
        recv->common.lua_data_length = 0;
        resetBidState(vcb, scb);
        setInputState(scb, flow, RUI_OUT_NO_SLI, "iMHCH");
        readOrPresent(scb, flow);
        postErrorSCB(recv, LUA_CANCELLED, LUA_CANCEL_RECEIVED, scb);
        return;
    }
    const bool dropped = mark.dropped || !appendToReceive(recv, vcb);
    if (!last) {
        readNext(scb, flow, true, dropped);
        return;
    }
    scb->receiveVcb[flow] = nullptr;
    scb->readVcb[flow] = nullptr;
    recv->common.lua_message_type = vcb->common.lua_message_type;
    std::memcpy(recv->common.lua_th, vcb->common.lua_th, sizeof recv->common.lua_th);
    copyFlowBits(recv, vcb);
    mergeChainRh(recv->common.lua_rh, vcb->common.lua_rh);
    resetBidState(vcb, scb);
    setInputState(scb, flow, RUI_OUT_NO_SLI, "iMHCH");
    readOrPresent(scb, flow);
    if (dropped)
        postErrorSCB(recv, LUA_UNSUCCESSFUL, LUA_DATA_TRUNCATED, scb);
    else
        postCompleteSCB(recv, scb);
}

static void inputRspPending(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "iRspP", "In inputRspPending, flow %u", unsigned(flow));
    if (vcb->common.lua_opcode == RUI_WRITE) {
        leaveRspPending(scb, flow, "iRspP");
        return;
    }
    if (vcb->common.lua_opcode == RUI_READ) {
        // Kept until the flow has left this state (releaseParkedReads), not
        // sent round the pipe until then.
        if (scb->parkedRead[flow] == nullptr) {
            SLI_TRACE(TRC_FLOW, "iRspP", "Read while the response is written, parked");
            scb->parkedRead[flow] = reinterpret_cast<RuiVcb*>(vcb);
            return;
        }
        // One read per flow is outstanding, so a second cannot come here.
        SLI_TRACE(TRC_ERROR, "iRspP", "Second read while the response is written, queued again");
        if (!ipcInput(vcb)) SLI_TRACE(TRC_ERROR, "iRspP", "Read could not be queued again");
    }
}

void releaseParkedReads(SCB* scb) {
    for (u16 f = 0; f < LUA_FLOW_COUNT; ++f) {
        RuiVcb* r = scb->parkedRead[f];
        if (r == nullptr) continue;
        // Outside IN_SESSION the session handlers take reads themselves, and
        // leave the flows' input states as they were.
        const bool waits = scb->inputState[f] == INPUT_RSP_PENDING && scb->state <= IN_SESSION;
        if (waits) continue;
        scb->parkedRead[f] = nullptr;
        if (scb->state == RUI_TERM_PENDING || scb->state == ERROR_PENDING) {
            SLI_TRACE(TRC_FLOW, "iRspP", "Parked read of flow %u dropped: the session is ending", unsigned(f));
            continue;
        }
        // Behind what the pipe already holds, as a completion; the SCB's
        // memory outlives every frame of it in the pipe.
        SLI_TRACE(TRC_FLOW, "iRspP", "Parked read of flow %u handed back", unsigned(f));
        if (!ipcInput(r)) SLI_TRACE(TRC_ERROR, "iRspP", "Parked read could not be queued");
    }
}

using InputHandler = void (*)(LUA_VERB_RECORD*, SCB*, u16);
static const InputHandler inputStateTable[kInputStateCount] = {noRuiNoSli, ruiPendingNoSli, sliPendingNoRui,
                                                               inputMiddleChain, inputRspPending};

void sdtRspPending(SCB* scb) {
    SLI_TRACE(TRC_RESOURCE, "iSDTp", "In sdtRspPending");
    scb->statusFlags = static_cast<std::uint8_t>((scb->statusFlags | SF_STATUS_PENDING) &
                                                 ~(SF_NOT_READY | SF_SDT_RSP_HELD));
    RuiVcb* rsp = scb->sdtRspVcb;
    scb->sdtRspVcb = nullptr;
    if (rsp == nullptr) {
        SLI_TRACE(TRC_ERROR, "iSDTp", "No SDT response held");
        return;
    }
    const u16 flow = findRuiFlow(asVcb(rsp));
    issueRuiWrite(rsp, scb);
    if (flow < LUA_FLOW_COUNT) readNext(scb, flow);
}

// ---- the application's receive ------------------------------------------------------

// Re-arms the last SLI_BID from a receive; false when the receive was failed.
static bool rearmBid(LUA_VERB_RECORD* recv, SCB* scb) {
    if (scb->bidPending) {
        postErrorSCB(recv, LUA_PARAMETER_CHECK, LUA_BID_ALREADY_ENABLED, scb);
        return false;
    }
    LUA_VERB_RECORD* bid = scb->bidVcb;
    if (bid == nullptr) {
        postErrorSCB(recv, LUA_PARAMETER_CHECK, LUA_NO_PREVIOUS_BID, scb);
        return false;
    }
    if (!validatePtr(bid) || !os::probeReadWrite(bid, LUA_BID_LENGTH)) {
        postErrorSCB(recv, LUA_PARAMETER_CHECK, LUA_BAD_PREVIOUS_BID, scb);
        return false;
    }
    // The BID was handed back: back in progress, held again, so that its
    // completion, now or later, is signalled the way it was issued. One the
    // library still holds (its routine not yet called, or issued anew) is
    // still pending as far as the application can tell.
    SliEnterCritSec();
    std::uint8_t* resv = bid->common.lua_resv56;
    const bool held = resv[kResvHeld] != HELD_FREE;
    if (!held) {
        resv[kResvHeld] = HELD_RUNNING;
        resv[LUA_RESV_DISPATCH_MARKER] = 0;
        resv[LUA_RESV_ENTRY_KIND] = scb->bidKind;
        if (scb->bidKind == LUA_ENTRY_KIND_KORVAN) bid->common.lua_post_handle = scb->bidWindow;
        bid->common.lua_flag2 = static_cast<Byte>(bid->common.lua_flag2 | LUA_FLAG2_IN_PROGRESS);
        bid->common.lua_prim_rc = LUA_IN_PROGRESS;
        bid->common.lua_sec_rc = 0;
    }
    SliExitCritSec();
    if (held) {
        SLI_TRACE(TRC_ERROR, "iStMc", "SLI_BID %p not yet handed back", static_cast<void*>(bid));
        postErrorSCB(recv, LUA_PARAMETER_CHECK, LUA_BID_ALREADY_ENABLED, scb);
        return false;
    }
    const u16 flow = findBidPendingFlow(scb);
    if (flow < LUA_FLOW_COUNT && scb->readVcb[flow] != nullptr) {
        processBidData(bid, scb->readVcb[flow]);
        setBidState(scb->readVcb[flow], scb);
        scb->bidPending = 0;
        postCompleteSCB(bid, scb);
    } else {
        SLI_TRACE(TRC_FLOW, "iStMc", "SLI_BID re-armed");
        scb->bidPending = 1;
    }
    return true;
}

static void receiveVerb(LUA_VERB_RECORD* vcb, SCB* scb) {
    const Byte flows = vcb->common.lua_flag1 & LUA_FLOW_MASK;
    if (flows == 0) {
        postErrorSCB(vcb, LUA_PARAMETER_CHECK, LUA_INVALID_FLOW, scb);
        return;
    }
    for (u16 f = 0; f < LUA_FLOW_COUNT; ++f) {
        if ((flows & flowBit(f)) && scb->receiveVcb[f] != nullptr) {
            SLI_TRACE(TRC_ERROR, "iStMc", "Receive already active on flow %u", unsigned(f));
            postErrorSCB(vcb, LUA_STATE_CHECK, LUA_RECEIVE_ALREADY_ACTIVE, scb);
            return;
        }
    }
    if ((vcb->common.lua_flag1 & LUA_FLAG1_BID_ENABLE) && !rearmBid(vcb, scb)) return;

    std::uint8_t& sf = scb->statusFlags;
    if (((sf & SF_STATUS_PENDING) && (sf & SF_NOT_READY)) || (sf & SF_INIT_COMPLETE_PENDING)) {
        clearBit(sf, SF_STATUS_PENDING);
        postStatus(vcb, scb);
        if (sf & SF_SDT_RSP_HELD) sdtRspPending(scb);
        return;
    }
    if ((sf & SF_NOT_READY) && !(flows & (LUA_FLOW_SSCP_NORM | LUA_FLOW_SSCP_EXP))) {
        SLI_TRACE(TRC_ERROR, "iStMc", "Receive over LU when not ready");
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
        return;
    }
    if (sf & (SF_STATUS_PENDING | SF_END_STATUS_PENDING)) {
        postStatus(vcb, scb);
        if (sf & SF_END_STATUS_PENDING) {
            clearBit(sf, SF_END_STATUS_PENDING);
            return;
        }
        clearBit(sf, SF_STATUS_PENDING);
        // An SDT that came while this status waited was held for it: as on
        // the SLI_BID path, its response goes now (and READY follows).
        if (sf & SF_SDT_RSP_HELD) sdtRspPending(scb);
        return;
    }
    const u16 pending = findPendingFlow(vcb, scb);
    if (pending < LUA_FLOW_COUNT) {
        ruiPendingNoSli(vcb, scb, pending);
        return;
    }
    if (vcb->common.lua_flag1 & LUA_FLAG1_NOWAIT) {
        postErrorSCB(vcb, LUA_UNSUCCESSFUL, LUA_NO_DATA, scb);
        return;
    }
    for (u16 f = 0; f < LUA_FLOW_COUNT; ++f) {
        if (!(flows & flowBit(f))) continue;
        scb->receiveVcb[f] = vcb;
        // A flow whose response is still being written keeps that state and
        // takes the receive up when the write completes.
        if (scb->inputState[f] != INPUT_RSP_PENDING) setInputState(scb, f, SLI_PENDING_NO_RUI, "iStMc");
    }
}

// The LU_NORM read withdrawn at an UNBIND is back (purged, failed, or with
// data of the unbound session, which is dropped): its buffer is no longer
// written into, so a BIND that came meanwhile may now replace it, and the
// flow's reads go on.
static void withdrawnReadBack(LUA_VERB_RECORD* vcb, SCB* scb) {
    SCB::ReadMarks& m = scb->readMarks[LU_NORM];
    const bool bindWaits = (m.withdrawn & SCB::kBindWaits) != 0;
    m.chain = 0;
    m.dropped = 0;
    m.withdrawn = 0;
    if (vcb->common.lua_prim_rc != LUA_CANCELLED && !goodReturn(vcb)) {
        SLI_TRACE(TRC_FLOW, "iStMc", "Withdrawn read failed: %04X/%08X", unsigned(vcb->common.lua_prim_rc),
                  unsigned(vcb->common.lua_sec_rc));
        sessionFailure(scb, vcb->common.lua_sec_rc);
        return;
    }
    SLI_TRACE(TRC_FLOW, "iStMc", "LU_NORM read withdrawn at the UNBIND is back%s",
              bindWaits ? ", the BIND's buffer now" : "");
    if (!bindWaits) return;
    // The BIND has been answered: a buffer that cannot be had fails the session.
    if (!replaceLuNormBuffer(scb, nullptr, LU_NORM, scb->luNormRuSize)) return;
    readNext(scb, LU_NORM);
}

void inputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_RESOURCE, "iStMc", "In inputStateMachine, VCB %p", static_cast<void*>(vcb));
    if (isSliVerb(vcb)) {
        if (vcb->common.lua_opcode == SLI_RECEIVE) receiveVerb(vcb, scb);
        return;
    }
    if (vcb->common.lua_opcode == RUI_READ && vcb == asVcb(&scb->readRuiVcb[LU_NORM]) &&
        scb->readMarks[LU_NORM].withdrawn) {
        withdrawnReadBack(vcb, scb);
        return;
    }
    if (vcb->common.lua_prim_rc == LUA_CANCELLED) {
        SLI_TRACE(TRC_FLOW, "iStMc", "Purged read ignored");
        return;
    }
    if (!goodReturn(vcb)) {
        SLI_TRACE(TRC_FLOW, "iStMc", "RUI verb %04X failed: %04X/%08X", unsigned(vcb->common.lua_opcode),
                  unsigned(vcb->common.lua_prim_rc), unsigned(vcb->common.lua_sec_rc));
        sessionFailure(scb, vcb->common.lua_sec_rc);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    if (flow >= LUA_FLOW_COUNT) return;
    const u16 state = scb->inputState[flow];
    if (vcb->common.lua_opcode == RUI_READ && vcb == asVcb(&scb->readRuiVcb[flow])) {
        const SCB::ReadMarks m = scb->readMarks[flow];
        if (m.parked) {
            // Raced the purge at the UNBIND: its data belongs to the old session.
            SLI_TRACE(TRC_ERROR, "iStMc", "LU_NORM data before the new BIND dropped");
            return;
        }
        if (m.chain && state != INPUT_MIDDLE_CHAIN) {
            if (isResponse(vcb)) {
                // Inside the rest of that chain: still not part of it.
                if (holdResponse(scb, flow, vcb)) readNext(scb, flow, true, m.dropped);
                return;
            }
            if (!(vcb->common.lua_rh[0] & LUA_RH0_BCI)) {
                // The rest of a chain whose receive ended another way.
                SLI_TRACE(TRC_ERROR, "iStMc", "Rest of an abandoned chain dropped, flow %u", unsigned(flow));
                if (vcb->common.lua_rh[0] & LUA_RH0_ECI)
                    readOrPresent(scb, flow);
                else
                    readNext(scb, flow, true);
                return;
            }
            scb->readMarks[flow] = SCB::ReadMarks{};
        }
    }
    if (state >= kInputStateCount) {
        SLI_TRACE(TRC_ERROR, "iStMc", "Bad input state %u on flow %u", unsigned(state), unsigned(flow));
        return;
    }
    inputStateTable[state](vcb, scb, flow);
}
