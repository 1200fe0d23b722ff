// Output state machine: turns an SLI_SEND into RUI_WRITEs on one flow,
// chaining FMD data longer than the session's send RU size, and completes
// the SLI_SEND when its last write has completed. One output state per flow.
//
// Every write this file issues carries a tag in the spare bytes of its RUI
// record naming the SLI_SEND it belongs to. A completion is taken as the
// flow's only when the tag names the send in the flow's sendVcb, so a write
// completion that was already dealt with inside RUI_CALL, or a write of
// someone else with the same origin mark (the start-up SDT response), never
// completes or advances another send. The tag also carries the flow's
// send number, so a write of a send that was cut off (a CLEAR, an UNBIND)
// never moves a later send made in the same record.
//
// A chain that breaks after its first RU went out (a later write failed)
// is ended for the host with CANCEL before its send fails, so the host
// drops the part it has and takes the next chain as a new one.
#include "flow/output.h"

#include <cstring>

#include "lock/library_lock.h"
#include "posting/completion.h"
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

// Request codes of the commands an application may send. An SSCP-flow
// LUSTAT is still a LUSTAT: its request code on the wire is 0x04, the same
// as on the LU flow; 0x14 is only the library's message-type number.
const Byte BIS_opcode[] = {0x70};
const Byte BID_opcode[] = {0xC8};
const Byte RTR_opcode[] = {0x05};
const Byte CHASE_opcode[] = {0x84};
const Byte QC_opcode[] = {0x81};
const Byte QEC_opcode[] = {0x80};
const Byte RELQ_opcode[] = {0x82};
const Byte SBI_opcode[] = {0x71};
const Byte RQR_opcode[] = {0xA3};
const Byte SIGNAL_opcode[] = {0xC9};
const Byte LUSTAT_LU_opcode[] = {0x04};
const Byte LUSTAT_SSCP_opcode[] = {0x04};
const Byte CANCEL_opcode[] = {0x83};

// Before any BIND, and in place of a size the BIND made 0 (a mantissa of 0),
// sends are cut into RUs of this size, so the chaining loop always advances.
constexpr u16 kFallbackRuSize = 256;

// Layout of the spare bytes of a write issued here.
constexpr std::size_t kRuBytes = 0;     // built 5-byte RU of LUSTAT and SIGNAL
constexpr std::size_t kTagAt = 8;
constexpr u32 kTagMagic = 0x4F53544Du;  // "OSTM"
constexpr u32 kKindRu = 0;      // an RU of the send
constexpr u32 kKindCancel = 1;  // the CANCEL that ends its broken chain
struct WriteTag {
    LUA_VERB_RECORD* send;
    u32 magic;
    u32 handled;  // completion already dealt with inside RUI_CALL
    u32 serial;   // the flow's sendSerial when the send was taken
    u32 kind;
};
static_assert(kTagAt + sizeof(WriteTag) <= kRuiSpareBytes, "tag fits the spare bytes");

RuiVcb* asRui(LUA_VERB_RECORD* v) { return reinterpret_cast<RuiVcb*>(v); }

WriteTag readTag(const RuiVcb* r) {
    WriteTag t;
    std::memcpy(&t, r->spare + kTagAt, sizeof t);
    return t;
}
void writeTag(RuiVcb* r, LUA_VERB_RECORD* send, u32 handled, u32 serial, u32 kind = kKindRu) {
    WriteTag t{send, kTagMagic, handled, serial, kind};
    std::memcpy(r->spare + kTagAt, &t, sizeof t);
}
// Whether a write of this file belongs to the send now on the flow.
bool ofCurrentSend(const SCB* scb, u16 flow, const RuiVcb* r) {
    const WriteTag t = readTag(r);
    return t.magic == kTagMagic && t.send != nullptr && t.send == scb->sendVcb[flow] &&
           t.serial == scb->sendSerial[flow] && scb->outputState[flow] != IDLE;
}

bool isSliVerb(const LUA_VERB_RECORD* v) { return (v->common.lua_opcode & LUA_OPCODE_RUI) == 0; }

// The SSCP-LU session has RUs of its own size, 256 bytes each way (the
// size of the SSCP flows' receive buffers); the BIND's sizes are the LU-LU
// session's.
constexpr u16 kSscpRuSize = kFlowBufferSize;

u16 sendRuSize(const SCB* scb, u16 flow) {
    if (flow == SSCP_NORM || flow == SSCP_EXP) return kSscpRuSize;
    if (scb->maxSendRuSize != 0) return scb->maxSendRuSize;
    SLI_TRACE(TRC_ERROR, "oStMa", "Send RU size is 0, chaining in RUs of %u", unsigned(kFallbackRuSize));
    return kFallbackRuSize;
}

bool anotherChainActive(const SCB* scb, u16 flow) {
    for (u16 f = 0; f < LUA_FLOW_COUNT; ++f)
        if (f != flow && scb->outputState[f] == OUTPUT_MIDDLE_CHAIN) return true;
    return false;
}

void copyHeaders(LUA_VERB_RECORD* send, const LUA_VERB_RECORD* ru) {
    std::memcpy(send->common.lua_th, ru->common.lua_th, sizeof send->common.lua_th);
    std::memcpy(send->common.lua_rh, ru->common.lua_rh, sizeof send->common.lua_rh);
}
void copySequence(LUA_VERB_RECORD* send, const LUA_VERB_RECORD* ru) {
    std::memcpy(&send->specific.lua_sequence_number, &ru->common.lua_th[4], 2);
}

void rejectActive(LUA_VERB_RECORD* vcb, SCB* scb, const char* tag) {
    SLI_TRACE(TRC_ERROR, tag, "Send already active, rejecting SLI_SEND %p", static_cast<void*>(vcb));
    postErrorSCB(vcb, LUA_STATE_CHECK, LUA_SEND_ALREADY_ACTIVE, scb);
}

void setOutputState(SCB* scb, u16 flow, u16 state, unsigned level, const char* tag) {
    scb->outputState[flow] = state;
    SLI_TRACE(level, tag, "Flow %u output state = %s", unsigned(flow), outputStateName(state));
}

void clearChain(SCB* scb) {
    scb->chainFlags = 0;
    scb->outChainPtr = nullptr;
    scb->outChainLength = 0;
}

// A chain whose first RU the host has, broken before its last: CANCEL on
// the flow (a DFC request alone in its chain, exception response only, so
// nothing comes back for the application), and the send fails with the
// broken write's codes once it has been written. Only LU_NORM carries
// CANCEL; the SSCP-LU session has none. False when it was not sent.
bool cancelChain(SCB* scb, u16 flow, LUA_VERB_RECORD* send, u16 prim, u32 sec, const char* tag) {
    if (flow != LU_NORM || prim == LUA_SESSION_FAILURE || sec == LUA_NO_SESION) return false;
    RuiVcb* ru = allocateRUI(scb);
    if (ru == nullptr) {
        scb->poolExhausted = 1;
        SLI_TRACE(TRC_ERROR, tag, "No RUI record for CANCEL");
        return false;
    }
    LUA_COMMON& r = ru->common;
    r.lua_rh[0] = LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI;
    r.lua_rh[1] = LUA_RH1_DR1I | LUA_RH1_ERI;
    r.lua_flag1 = flowBit(flow);
    r.lua_data_length = 1;
    r.lua_data_ptr = const_cast<Byte*>(CANCEL_opcode);
    r.lua_correlator = ORIGIN_OUTPUT;
    writeTag(ru, send, 0, scb->sendSerial[flow], kKindCancel);
    scb->cancelPending[flow] = 1;
    scb->cancelPrim[flow] = prim;
    scb->cancelSec[flow] = sec;
    clearChain(scb);
    SLI_TRACE(TRC_FLOW, tag, "Chain broken on flow %u, sending CANCEL", unsigned(flow));
    setOutputState(scb, flow, END_CHAIN_PENDING, TRC_ERROR, tag);
    issueRuiWrite(ru, scb);
    return true;
}

}  // namespace

// Puts the request unit of a DFC or SC command into the write; other
// message types send the application's own data. Returns false for a
// command whose data is shorter than the 4 bytes its RU carries.
static bool handleSNACommand(LUA_VERB_RECORD* send, RuiVcb* ru) {
    const Byte* code = nullptr;
    bool withData = false;
    const char* name = nullptr;
    switch (send->common.lua_message_type) {
    case LUA_MESSAGE_TYPE_LUSTAT_LU: code = LUSTAT_LU_opcode; withData = true; name = "LUSTAT_LU"; break;
    case LUA_MESSAGE_TYPE_LUSTAT_SSCP: code = LUSTAT_SSCP_opcode; withData = true; name = "LUSTAT_SSCP"; break;
    case LUA_MESSAGE_TYPE_SIGNAL: code = SIGNAL_opcode; withData = true; name = "SIGNAL"; break;
    case LUA_MESSAGE_TYPE_RTR: code = RTR_opcode; name = "RTR"; break;
    case LUA_MESSAGE_TYPE_BIS: code = BIS_opcode; name = "BIS"; break;
    case LUA_MESSAGE_TYPE_SBI: code = SBI_opcode; name = "SBI"; break;
    case LUA_MESSAGE_TYPE_QEC: code = QEC_opcode; name = "QEC"; break;
    case LUA_MESSAGE_TYPE_QC: code = QC_opcode; name = "QC"; break;
    case LUA_MESSAGE_TYPE_RELQ: code = RELQ_opcode; name = "RELQ"; break;
    case LUA_MESSAGE_TYPE_CHASE: code = CHASE_opcode; name = "CHASE"; break;
    case LUA_MESSAGE_TYPE_RQR: code = RQR_opcode; name = "RQR"; break;
    case LUA_MESSAGE_TYPE_BID: code = BID_opcode; name = "BID"; break;
    default: return true;
    }
    SLI_TRACE(TRC_FLOW, "ohSNc", "%s", name);
    if (!withData) {
        ru->common.lua_data_length = 1;
        ru->common.lua_data_ptr = const_cast<Byte*>(code);
        return true;
    }
    if (send->common.lua_data_length < 4 || send->common.lua_data_ptr == nullptr) return false;
    // The RU lives in the write's own record until the write completes.
    Byte* rubytes = ru->spare + kRuBytes;
    rubytes[0] = code[0];
    std::memcpy(rubytes + 1, send->common.lua_data_ptr, 4);
    ru->common.lua_data_length = 5;
    ru->common.lua_data_ptr = rubytes;
    return true;
}

static void idle(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "oIdle", "In idle, flow %u", unsigned(flow));
    if (vcb->common.lua_opcode != SLI_SEND) {
        SLI_TRACE(TRC_FLOW, "oIdle", "Write completion with no send in progress, ignored");
        return;
    }
    LUA_COMMON& s = vcb->common;
    const bool fmd = (s.lua_rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD;
    const u16 ruSize = sendRuSize(scb, flow);
    const bool chain = fmd && s.lua_data_length > ruSize;

    // One outbound chain position per session: a second chain must not start
    // while another flow's chain is on its way.
    if (chain && anotherChainActive(scb, flow)) {
        SLI_TRACE(TRC_ERROR, "oIdle", "Chain in progress on another flow, rejecting");
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_SEND_ALREADY_ACTIVE, scb);
        return;
    }
    RuiVcb* ru = allocateRUI(scb);
    if (ru == nullptr) {
        // Nothing was sent; the pass fails the session once it sees the mark.
        scb->poolExhausted = 1;
        SLI_TRACE(TRC_ERROR, "oIdle", "No RUI record for SLI_SEND");
        postErrorSCB(vcb, LUA_SESSION_FAILURE, LUA_SENSE_NO_BUFFER, scb);
        return;
    }
    LUA_COMMON& r = ru->common;
    std::memcpy(r.lua_rh, s.lua_rh, sizeof r.lua_rh);
    std::memcpy(r.lua_th, s.lua_th, sizeof r.lua_th);
    r.lua_flag1 = s.lua_flag1;
    r.lua_data_ptr = s.lua_data_ptr;
    r.lua_data_length = s.lua_data_length;
    if (!handleSNACommand(vcb, ru)) {
        SLI_TRACE(TRC_ERROR, "oIdle", "Command without its 4 data bytes, rejecting");
        freeRUI(ru, scb);
        postErrorSCB(vcb, LUA_PARAMETER_CHECK, LUA_REQUIRED_DATA_MISSING, scb);
        return;
    }
    scb->sendVcb[flow] = vcb;
    ++scb->sendSerial[flow];
    scb->cancelPending[flow] = 0;
    writeTag(ru, vcb, 0, scb->sendSerial[flow]);
    r.lua_correlator = ORIGIN_OUTPUT;

    if (chain) {
        r.lua_data_length = ruSize;
        r.lua_rh[0] = static_cast<Byte>((r.lua_rh[0] | LUA_RH0_BCI) & ~LUA_RH0_ECI);
        scb->outChainPtr = s.lua_data_ptr + ruSize;
        scb->outChainLength = static_cast<u16>(s.lua_data_length - ruSize);
        scb->chainFlags = 0;
        if (r.lua_rh[2] & LUA_RH2_CDI) {
            r.lua_rh[2] = static_cast<Byte>(r.lua_rh[2] & ~LUA_RH2_CDI);
            scb->chainFlags |= CF_CDI_HELD;
        }
        if (!(r.lua_rh[1] & LUA_RH1_ERI) && (r.lua_rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I))) {
            r.lua_rh[1] = static_cast<Byte>(r.lua_rh[1] | LUA_RH1_ERI);
            scb->chainFlags |= CF_DR_HELD;
        }
        SLI_TRACE(TRC_FLOW, "oIdle", "First RU of a chain of %u bytes", unsigned(s.lua_data_length));
        // State first: the write may come back through the pipe at once.
        setOutputState(scb, flow, OUTPUT_MIDDLE_CHAIN, TRC_ERROR, "oIdle");
        issueRuiWrite(ru, scb);
        return;
    }

    // A response keeps the chain bits the application gave it.
    if (fmd && s.lua_message_type != LUA_MESSAGE_TYPE_RSP)
        r.lua_rh[0] = static_cast<Byte>(r.lua_rh[0] | LUA_RH0_BCI | LUA_RH0_ECI);
    scb->outputState[flow] = END_CHAIN_PENDING;
    if (issueRuiWrite(ru, scb)) {
        SLI_TRACE(TRC_FLOW, "oIdle", "Flow %u output state = END_CHAIN_PENDING", unsigned(flow));
        return;
    }

    // Completed inside the call. Its completion still comes through the pipe:
    // mark it so that it is ignored there.
    writeTag(ru, vcb, 1, scb->sendSerial[flow]);
    scb->outputState[flow] = IDLE;
    scb->sendVcb[flow] = nullptr;
    if (!goodReturn(asVcb(ru))) {
        const u16 prim = r.lua_prim_rc;
        SLI_TRACE(TRC_ERROR, "oIdle", "Write failed in the call: %04X/%08X", unsigned(prim),
                  unsigned(r.lua_sec_rc));
        postErrorSCB(vcb, prim, r.lua_sec_rc, scb);
        if (prim == LUA_SESSION_FAILURE) sessionShutdown(scb);
        r.lua_prim_rc = 0;
        r.lua_sec_rc = 0;
        return;
    }
    setFlag2Flow(vcb, flow);
    copyHeaders(vcb, asVcb(ru));
    copySequence(vcb, asVcb(ru));
    postCompleteSCB(vcb, scb);
}

static void outputMiddleChain(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "oMdCh", "In outputMiddleChain, flow %u", unsigned(flow));
    if (isSliVerb(vcb)) {
        rejectActive(vcb, scb, "oMdCh");
        return;
    }
    LUA_VERB_RECORD* send = scb->sendVcb[flow];
    if (!goodReturn(vcb)) {
        SLI_TRACE(TRC_ERROR, "oMdCh", "Chain write failed: %04X/%08X", unsigned(vcb->common.lua_prim_rc),
                  unsigned(vcb->common.lua_sec_rc));
        // A first RU that failed never reached the host; a later one leaves
        // the host's chain open.
        if (!(vcb->common.lua_rh[0] & LUA_RH0_BCI) &&
            cancelChain(scb, flow, send, vcb->common.lua_prim_rc, vcb->common.lua_sec_rc, "oMdCh"))
            return;
        scb->sendVcb[flow] = nullptr;
        clearChain(scb);
        setOutputState(scb, flow, IDLE, TRC_ERROR, "oMdCh");
        postErrorSCB(send, vcb->common.lua_prim_rc, vcb->common.lua_sec_rc, scb);
        return;
    }
    if (vcb->common.lua_rh[0] & LUA_RH0_BCI) copySequence(send, vcb);

    RuiVcb* ru = allocateRUI(scb);
    if (ru == nullptr) {
        scb->poolExhausted = 1;
        SLI_TRACE(TRC_ERROR, "oMdCh", "No RUI record for the next RU");
        scb->sendVcb[flow] = nullptr;
        scb->chainFlags = 0;
        scb->outChainPtr = nullptr;
        scb->outChainLength = 0;
        scb->outputState[flow] = IDLE;
        postErrorSCB(send, LUA_SESSION_FAILURE, LUA_SENSE_NO_BUFFER, scb);
        return;
    }
    std::memcpy(ru, vcb, sizeof *ru);  // RH, TH, flow bits, origin and tag carry over
    LUA_COMMON& r = ru->common;
    r.lua_prim_rc = 0;
    r.lua_sec_rc = 0;
    r.lua_flag2 = static_cast<Byte>(r.lua_flag2 & ~(LUA_FLAG2_IN_PROGRESS | LUA_FLOW_LU_NORM));
    std::memset(r.lua_resv56, 0, sizeof r.lua_resv56);
    r.lua_rh[2] = static_cast<Byte>(r.lua_rh[2] & ~(LUA_RH2_BBI | LUA_RH2_EBI));
    r.lua_data_ptr = scb->outChainPtr;
    r.lua_correlator = ORIGIN_OUTPUT;

    const u16 ruSize = sendRuSize(scb, flow);
    if (scb->outChainLength <= ruSize) {
        r.lua_data_length = scb->outChainLength;
        r.lua_rh[0] = static_cast<Byte>((r.lua_rh[0] & ~LUA_RH0_BCI) | LUA_RH0_ECI);
        scb->outChainPtr = nullptr;
        scb->outChainLength = 0;
        if (scb->chainFlags & CF_CDI_HELD) r.lua_rh[2] = static_cast<Byte>(r.lua_rh[2] | LUA_RH2_CDI);
        if (scb->chainFlags & CF_DR_HELD) r.lua_rh[1] = static_cast<Byte>(r.lua_rh[1] & ~LUA_RH1_ERI);
        SLI_TRACE(TRC_FLOW, "oMdCh", "Last RU of the chain, %u bytes", unsigned(r.lua_data_length));
        setOutputState(scb, flow, END_CHAIN_PENDING, TRC_ERROR, "oMdCh");
        issueRuiWrite(ru, scb);
        return;
    }
    r.lua_data_length = ruSize;
    r.lua_rh[0] = static_cast<Byte>(r.lua_rh[0] & ~(LUA_RH0_BCI | LUA_RH0_ECI));
    scb->outChainPtr += ruSize;
    scb->outChainLength = static_cast<u16>(scb->outChainLength - ruSize);
    SLI_TRACE(TRC_FLOW, "oMdCh", "Middle RU, %u bytes left after it", unsigned(scb->outChainLength));
    issueRuiWrite(ru, scb);
}

static void endChainPending(LUA_VERB_RECORD* vcb, SCB* scb, u16 flow) {
    SLI_TRACE(TRC_RESOURCE, "oEChP", "In endChainPending, flow %u", unsigned(flow));
    if (isSliVerb(vcb)) {
        rejectActive(vcb, scb, "oEChP");
        return;
    }
    LUA_VERB_RECORD* send = scb->sendVcb[flow];
    if (readTag(asRui(vcb)).kind == kKindCancel) {
        // The broken chain is ended for the host (or its CANCEL failed too:
        // there is nothing more to do): the send fails as its write did.
        scb->sendVcb[flow] = nullptr;
        scb->cancelPending[flow] = 0;
        setOutputState(scb, flow, IDLE, TRC_ERROR, "oEChP");
        SLI_TRACE(TRC_FLOW, "oEChP", "CANCEL written: %04X/%08X", unsigned(vcb->common.lua_prim_rc),
                  unsigned(vcb->common.lua_sec_rc));
        postErrorSCB(send, scb->cancelPrim[flow], scb->cancelSec[flow], scb);
        return;
    }
    // The held bits belong to a chain still going on another flow, if any.
    if (!anotherChainActive(scb, flow)) scb->chainFlags = 0;
    // The last RU of a chain that failed leaves the host's chain open.
    if (!goodReturn(vcb) && !(vcb->common.lua_rh[0] & LUA_RH0_BCI) &&
        cancelChain(scb, flow, send, vcb->common.lua_prim_rc, vcb->common.lua_sec_rc, "oEChP"))
        return;
    scb->sendVcb[flow] = nullptr;
    setOutputState(scb, flow, IDLE, TRC_ERROR, "oEChP");
    if (!goodReturn(vcb)) {
        SLI_TRACE(TRC_ERROR, "oEChP", "Last write failed: %04X/%08X", unsigned(vcb->common.lua_prim_rc),
                  unsigned(vcb->common.lua_sec_rc));
        postErrorSCB(send, vcb->common.lua_prim_rc, vcb->common.lua_sec_rc, scb);
        return;
    }
    setFlag2Flow(send, flow);
    copyHeaders(send, vcb);
    if (vcb->common.lua_rh[0] & LUA_RH0_BCI) copySequence(send, vcb);
    postCompleteSCB(send, scb);
}

using OutputHandler = void (*)(LUA_VERB_RECORD*, SCB*, u16);
static const OutputHandler outputStateTable[kOutputStateCount] = {idle, outputMiddleChain, endChainPending};

void outputStateMachine(LUA_VERB_RECORD* vcb, SCB* scb) {
    SLI_TRACE(TRC_RESOURCE, "oStMa", "In outputStateMachine, VCB %p", static_cast<void*>(vcb));
    if (isSliVerb(vcb) && (scb->statusFlags & SF_NOT_READY) &&
        (vcb->common.lua_flag1 & (LUA_FLOW_LU_NORM | LUA_FLOW_LU_EXP))) {
        SLI_TRACE(TRC_ERROR, "oStMa", "Send over LU when not ready, returning error");
        postErrorSCB(vcb, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
        return;
    }
    const u16 flow = findRuiFlow(vcb);
    if (flow >= LUA_FLOW_COUNT) {
        SLI_TRACE(TRC_ERROR, "oStMa", "No flow in VCB %p", static_cast<void*>(vcb));
        if (isSliVerb(vcb)) postErrorSCB(vcb, LUA_PARAMETER_CHECK, LUA_INVALID_FLOW, scb);
        return;
    }
    if (!isSliVerb(vcb)) {
        // Only a write of this machine for the send now on the flow moves it.
        if (readTag(asRui(vcb)).handled || !ofCurrentSend(scb, flow, asRui(vcb))) {
            SLI_TRACE(TRC_FLOW, "oStMa", "Write completion %p not for the send on flow %u, ignored",
                      static_cast<void*>(vcb), unsigned(flow));
            return;
        }
    }
    const u16 state = scb->outputState[flow];
    if (state >= kOutputStateCount) {
        SLI_TRACE(TRC_ERROR, "oStMa", "Bad output state %u on flow %u", unsigned(state), unsigned(flow));
        return;
    }
    outputStateTable[state](vcb, scb, flow);
}

// The host reset data traffic or unbound the LU-LU session: nothing of a
// send on an LU flow may reach it after the response. A chain in progress
// ends here (the host has dropped its part), and so does a send whose RU
// the library still holds (refused as a duplicate, to be written later);
// a send whose last RU is with the service already went before the
// response and completes as it comes back. Writes still with the service
// come back to a flow that no longer knows them, and are ignored.
void cutOutboundChains(SCB* scb, bool endSends) {
    static const u16 luFlows[] = {LU_NORM, LU_EXP};
    for (u16 flow : luFlows) {
        LUA_VERB_RECORD* send = scb->sendVcb[flow];
        if (send == nullptr || scb->outputState[flow] == IDLE) continue;
        bool held = false;
        SliEnterCritSec();
        if (writesWaiting != nullptr) {
            for (std::int32_t i = writesWaiting->itemCount - 1; i >= 0; --i) {
                auto* r = static_cast<RuiVcb*>(ListRead(writesWaiting, i));
                if (!scbOwnsRuiVcb(scb, r) || !ofCurrentSend(scb, flow, r)) continue;
                ListDelete(writesWaiting, i);
                freeRUI(r, scb);
                held = true;
            }
        }
        SliExitCritSec();
        if (!endSends) continue;
        const bool cancel = scb->cancelPending[flow] != 0;
        if (scb->outputState[flow] == END_CHAIN_PENDING && !held && !cancel) continue;
        SLI_TRACE(TRC_ERROR, "oStMa", "Send on flow %u cut off by the host's reset%s", unsigned(flow),
                  held ? ", held write dropped" : "");
        scb->sendVcb[flow] = nullptr;
        scb->cancelPending[flow] = 0;
        // The held bits belong to the chain being cut: one chain at a time.
        if (scb->outputState[flow] == OUTPUT_MIDDLE_CHAIN || !anotherChainActive(scb, flow)) clearChain(scb);
        setOutputState(scb, flow, IDLE, TRC_ERROR, "oStMa");
        // A send whose chain broke keeps the codes of its failed write.
        if (cancel)
            postErrorSCB(send, scb->cancelPrim[flow], scb->cancelSec[flow], scb);
        else
            postErrorSCB(send, LUA_STATE_CHECK, LUA_NO_SLI_SESSION, scb);
    }
}
