// The host's session-control requests the input machine answers itself,
// whatever the flow's input state: CLEAR, SDT, UNBIND, BIND, STSN, SHUTD
// and CRV, one handler each, found by message type in one table.
#include "flow/input_shared.h"
#include "flow/output.h"
#include "flow/receives.h"
#include "flow/ru_size.h"
#include "posting/completion.h"
#include "rui/rui_calls.h"
#include "scb/scb.h"
#include "session/carriers.h"
#include "session/ending.h"
#include "session/lu_norm_buffer.h"
#include "session/record_pool.h"
#include "session/sessions.h"
#include "session/user_exits.h"
#include "trace/trace.h"
#include "types.h"

namespace {

using Byte = unsigned char;

// STSN answered without an exit routine: the request code, then zeros.
const Byte kStsnResponse[6] = {0xA2, 0, 0, 0, 0, 0};

constexpr u32 kSenseCrv = 0x08010000u;          // CRV: function not supported
constexpr u32 kSenseNoBuffer = 0x0812000Du;     // LU normal buffer not allocated
constexpr u32 kFailNoBuffer = 0x00001208u;      // 08 12 00 00 as stored
constexpr u32 kSenseBindActive = 0x08150000u;   // BIND while the LU session is bound
constexpr u32 kSenseBindLength = 0x10020000u;   // BIND too short for its RU sizes
constexpr u16 kResetRuSize = 256;

}  // namespace

// The LU_NORM buffer for a BIND's RU size, once no read can write into the
// old one. On failure the BIND is refused (request, while it is still to be
// answered) and the session fails.
bool replaceLuNormBuffer(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u16 size) {
    if (reallocateLuNormBuffer(scb, size)) return true;
    if (request != nullptr) issueRuiNegRsp(scb, request, kSenseNoBuffer, flow, ORIGIN_INPUT);
    sessionFailure(scb, kFailNoBuffer);
    return false;
}

// Runs the application's BIND or STSN routine on the request. True when it
// refused it: the request is answered with the routine's sense and the
// session fails with failSec.
static bool exitRefused(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow, u16 exitCode, u32 failSec, const char* what) {
    u32 sense = 0;
    if (callLuaDll(vcb, scb, exitCode, &sense)) return false;
    SLI_TRACE(TRC_ERROR, "iSIMH", "%s, sense %08X", what, unsigned(sense));
    issueRuiNegRsp(scb, vcb, sense, flow, ORIGIN_INPUT);
    sessionFailure(scb, failSec);
    return true;
}

static void unbindRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    const Byte type = vcb->common.lua_data_length >= 2 && vcb->common.lua_data_ptr != nullptr
                          ? vcb->common.lua_data_ptr[1]
                          : 0;
    SLI_TRACE(TRC_FLOW, "iSIMH", "UNBIND type %02X", unsigned(type));
    if (type != 0x02) {
        sessionFailure(scb, LUA_UNBIND_RECEIVED);
        return;
    }
    std::uint8_t& sf = scb->statusFlags;
    sf = static_cast<std::uint8_t>(sf | SF_NOT_READY | SF_STATUS_PENDING);
    cutOutboundChains(scb);
    issueRuiPosRsp(scb, vcb, flow, ORIGIN_INPUT);
    const u16 returned = returnStatus(scb);
    if (returned) clearBit(sf, SF_STATUS_PENDING);
    SLI_TRACE(TRC_FLOW, "iSIMH", "Status %s", returned ? "returned at once" : "kept for later");
    setInputState(scb, flow, INPUT_RSP_PENDING, "iSIMH");
    scb->maxSendRuSize = kResetRuSize;
    scb->luNormRuSize = kResetRuSize;

    // No LU_NORM read until the next BIND, which may replace its buffer.
    dropHeldResponses(scb, LU_NORM);
    if (flow != LU_NORM) {
        bool withdrawn = true;  // a purge asks the read back
        switch (scb->inputState[LU_NORM]) {
        case RUI_PENDING_NO_SLI:
            withdrawn = false;  // it is back: its record holds the data
            // Data of the unbound session, in a buffer the BIND may free.
            SLI_TRACE(TRC_ERROR, "iSIMH", "LU_NORM data waiting at UNBIND dropped");
            if (scb->readVcb[LU_NORM] != asVcb(&scb->readRuiVcb[LU_NORM]))
                freeRUI(reinterpret_cast<RuiVcb*>(scb->readVcb[LU_NORM]), scb);
            scb->readVcb[LU_NORM] = nullptr;
            clearBit(scb->bidFlags, BF_LU_NORM);
            scb->inputState[LU_NORM] = RUI_OUT_NO_SLI;
            break;
        case INPUT_MIDDLE_CHAIN:
            if (LUA_VERB_RECORD* recv = scb->receiveVcb[LU_NORM]) {
                purgeSliRecv(scb, LU_NORM);
                postStatus(recv, scb);
            }
            scb->inputState[LU_NORM] = RUI_OUT_NO_SLI;
            issueRuiPurge(scb, &scb->readRuiVcb[LU_NORM]);
            break;
        default:
            issueRuiPurge(scb, &scb->readRuiVcb[LU_NORM]);
            break;
        }
        readNext(scb, flow);
        // Until it is back the service may still write into its buffer.
        scb->readMarks[LU_NORM] = SCB::ReadMarks{0, 0, 1, withdrawn ? SCB::kReadOut : std::uint8_t{0}};
        return;
    }
    scb->readMarks[LU_NORM] = SCB::ReadMarks{0, 0, 1, 0};
}

static void bindRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iSIMH", "BIND");
    const LUA_COMMON& c = vcb->common;
    const SCB::ReadMarks m = scb->readMarks[LU_NORM];
    // A BIND whose LU_NORM buffer waits for the withdrawn read was the BIND.
    const bool bound = !m.parked || (m.withdrawn & SCB::kBindWaits);
    if (bound || c.lua_data_length < 12 || c.lua_data_ptr == nullptr) {
        // Only an UNBIND announcing it makes room for a new BIND, and the RU
        // sizes are needed.
        SLI_TRACE(TRC_ERROR, "iSIMH", "BIND rejected: %s", bound ? "session still bound" : "too short");
        issueRuiNegRsp(scb, vcb, bound ? kSenseBindActive : kSenseBindLength, flow, ORIGIN_INPUT);
        setInputState(scb, flow, INPUT_RSP_PENDING, "iSIMH");
        if (flow != LU_NORM || bound) readNext(scb, flow);
        return;
    }
    if (scb->bindRoutine != nullptr &&
        exitRefused(vcb, scb, flow, EXIT_BIND, LUA_BIND_ROUTINE_FAILED, "BIND routine rejected the BIND"))
        return;
    const Byte sendByte = c.lua_data_ptr[10];
    const Byte recvByte = c.lua_data_ptr[11];
    scb->maxSendRuSize = getRuSize(sendByte);
    const u16 luNorm = getRuSize(recvByte);
    scb->luNormRuSize = luNorm;
    SLI_TRACE(TRC_FLOW, "iSIMH", "Max send RU size %u", unsigned(scb->maxSendRuSize));
    SLI_TRACE(TRC_FLOW, "iSIMH", "LU normal RU size %u", unsigned(luNorm));
    // The read withdrawn at the UNBIND may still be written into: its
    // buffer is replaced, and the flow read again, once it is back.
    const bool readOut = (m.withdrawn & SCB::kReadOut) != 0;
    if (readOut) {
        SLI_TRACE(TRC_FLOW, "iSIMH", "LU_NORM buffer replaced once the withdrawn read is back");
        scb->readMarks[LU_NORM].withdrawn = SCB::kReadOut | SCB::kBindWaits;
    } else if (!replaceLuNormBuffer(scb, vcb, flow, luNorm)) {
        return;
    }
    // A negotiable BIND is answered with the routine's copy, as at start-up.
    if (scb->bindRoutine != nullptr && c.lua_data_ptr[1] == 0)
        issueRuiNegotiableBind(scb, vcb, flow, ORIGIN_INPUT);
    else
        issueRuiPosRsp(scb, vcb, flow, ORIGIN_INPUT);
    setInputState(scb, flow, INPUT_RSP_PENDING, "iSIMH");
    if (flow != LU_NORM) readNext(scb, flow);
    if (!readOut) readNext(scb, LU_NORM);
    postSessionWindow(scb, uiPostMessageBind);
}

static void stsnRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iSIMH", "STSN");
    if (scb->stsnRoutine != nullptr) {
        if (exitRefused(vcb, scb, flow, EXIT_STSN, LUA_STSN_ROUTINE_FAILED, "STSN routine failed")) return;
        // The response carries the STSN as the routine left it, as at start-up.
        issueRuiPosRspWithData(scb, vcb, flow, ORIGIN_INPUT, vcb->common.lua_data_length, vcb->common.lua_data_ptr);
    } else {
        issueRuiPosRspWithData(scb, vcb, flow, ORIGIN_INPUT, sizeof kStsnResponse, kStsnResponse);
    }
    setInputState(scb, flow, INPUT_RSP_PENDING, "iSIMH");
    readNext(scb, flow);
    postSessionWindow(scb, uiPostMessageStsn);
}

// The status a request raised goes to a waiting verb now, or stays pending
// (pendingBit) for the next one; then the request is answered.
static void statusThenAnswer(SCB* scb, LUA_VERB_RECORD* request, u16 flow, std::uint8_t pendingBit) {
    const u16 returned = returnStatus(scb);
    if (returned) clearBit(scb->statusFlags, pendingBit);
    SLI_TRACE(TRC_FLOW, "iSIMH", "Status %s", returned ? "returned at once" : "kept for later");
    respondAndRead(scb, request, flow);
}

static void clearRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iSIMH", "CLEAR");
    std::uint8_t& sf = scb->statusFlags;
    sf = static_cast<std::uint8_t>(sf | SF_NOT_READY | SF_STATUS_PENDING);
    // Before the response: nothing of a chain CLEAR ended goes after it.
    cutOutboundChains(scb);
    statusThenAnswer(scb, vcb, flow, SF_STATUS_PENDING);
}

static void sdtRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iSIMH", "SDT");
    std::uint8_t& sf = scb->statusFlags;
    if (sf & SF_STATUS_PENDING) {
        // The application has not seen the earlier status yet: hold the
        // response until it has (sdtRspPending).
        if (scb->sdtRspVcb == nullptr) buildRuiSdtRsp(scb, vcb, flow, 0);
        sf = static_cast<std::uint8_t>(sf | SF_SDT_RSP_HELD);
        setInputState(scb, flow, INPUT_RSP_PENDING, "iSIMH");
        return;
    }
    sf = static_cast<std::uint8_t>((sf | SF_STATUS_PENDING) & ~SF_NOT_READY);
    if (returnStatus(scb)) clearBit(sf, SF_STATUS_PENDING);
    respondAndRead(scb, vcb, flow);
}

static void shutdRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iSIMH", "SHUTD");
    scb->statusFlags = static_cast<std::uint8_t>(scb->statusFlags | SF_END_REQUESTED | SF_END_STATUS_PENDING);
    scb->shutdReceived = 1;
    statusThenAnswer(scb, vcb, flow, SF_END_STATUS_PENDING);
}

static void crvRequest(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_FLOW, "iSIMH", "CRV");
    issueRuiNegRsp(scb, vcb, kSenseCrv, flow, ORIGIN_INPUT);
    sessionFailure(scb, LUA_CRV_REJECTED);
}

// The session-control requests the input machine answers itself, whatever
// the flow's input state: a request of a type listed here never reaches a
// receive.
using RequestHandler = void (*)(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow);
struct InternalMessage {
    Byte type;
    RequestHandler handle;
};
static const InternalMessage kInternalMessages[] = {
    {LUA_MESSAGE_TYPE_CLEAR, clearRequest},    // not ready; status, then the response
    {LUA_MESSAGE_TYPE_SDT, sdtRequest},        // ready; the response held while a status waits
    {LUA_MESSAGE_TYPE_UNBIND, unbindRequest},  // type 2: not ready until the BIND; else the session fails
    {LUA_MESSAGE_TYPE_BIND, bindRequest},      // only after an UNBIND type 2: new RU sizes
    {LUA_MESSAGE_TYPE_STSN, stsnRequest},      // answered (by the STSN routine, if any)
    {LUA_MESSAGE_TYPE_SHUTD, shutdRequest},    // end requested; status, then the response
    {LUA_MESSAGE_TYPE_CRV, crvRequest},        // refused: the session fails
};

static RequestHandler internalHandler(Byte type) {
    for (const InternalMessage& m : kInternalMessages)
        if (m.type == type) return m.handle;
    return nullptr;
}

bool isInternalMessage(Byte type) { return internalHandler(type) != nullptr; }

void sliIntMessageHandler(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "iSIMH", "In sliIntMessageHandler, flow %u", unsigned(flow));
    if (flow >= LUA_FLOW_COUNT) return;
    if (RequestHandler handle = internalHandler(vcb->common.lua_message_type)) {
        handle(vcb, scb, flow);
        return;
    }
    SLI_TRACE(TRC_ERROR, "iSIMH", "Message type %02X not handled here", unsigned(vcb->common.lua_message_type));
}
