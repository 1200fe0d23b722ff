// The RUI issue layer: the only place that builds RUI verbs and hands them
// to the RUI service. A verb that completes inside RUI_CALL is written into
// the event pipe here, so no completion is handled inside its own call.
#include "rui/rui_calls.h"

#include <algorithm>
#include <cstring>

#include <platform/rui.h>

#include "rui/provider.h"

#include "lock/library_lock.h"
#include "rui/dead_sessions.h"
#include "rui/event_pipe.h"
#include "rui/return_codes.h"
#include "scb/flows.h"
#include "scb/scb.h"
#include "session/record_pool.h"
#include "session/sessions.h"
#include "trace/trace.h"
#include "types.h"

static unsigned char CHASE_RU[1] = {0x84};
static unsigned char RSHUTD_RU[1] = {0xC2};
static unsigned char SHUTC_RU[1] = {0xC1};

static void fillSession(RuiVcb* r, SCB* scb, u16 opcode) {
    LUA_COMMON& c = r->common;
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_RUI_LENGTH;
    c.lua_opcode = opcode;
    c.lua_sid = scb->sessid;
    c.lua_post_handle = reinterpret_cast<std::uintptr_t>(scb->ruiCallback);
    std::memcpy(c.lua_luname, scb->luname, sizeof c.lua_luname);
}

// Calls the service; a verb already complete goes into the pipe.
static void handOff(RuiVcb* r, SCB* scb) {
    ruiToService(scb, r);
    sliRuiCall(asVcb(r));
    if (!(r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS)) {
        ruiFromService(scb, r);
        ipcInput(r);
    }
}

static bool refusedAsDuplicate(const LUA_COMMON& c) {
    return c.lua_prim_rc != 0 && (c.lua_sec_rc == LUA_DUPLICATE_REFUSED_87 || c.lua_sec_rc == LUA_DUPLICATE_REFUSED_8B);
}

static RuiVcb* takeRui(SCB* scb) {
    RuiVcb* r = allocateRUI(scb);
    if (r == nullptr) scb->poolExhausted = 1;  // the pass fails the session
    return r;
}

void issueRuiInit(SCB* scb, LUA_VERB_RECORD* openVcb) {
    RuiVcb* r = takeRui(scb);
    if (r == nullptr) return;
    LUA_COMMON& c = r->common;
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_RUI_LENGTH;
    c.lua_opcode = RUI_INIT;
    c.lua_post_handle = reinterpret_cast<std::uintptr_t>(scb->ruiCallback);
    std::memcpy(c.lua_luname, openVcb->common.lua_luname, sizeof c.lua_luname);
    c.lua_enc_decr_option = openVcb->common.lua_enc_decr_option;
    SLI_TRACE(TRC_FLOW, "iRuIn", "Issuing RUI_INIT");
    handOff(r, scb);
}

u16 issueRuiUserInit(SCB* scb, LUA_VERB_RECORD* openVcb, u16* prim, u32* sec) {
    RuiVcb* r = takeRui(scb);
    if (r == nullptr) {
        *prim = LUA_SESSION_FAILURE;
        *sec = LUA_SENSE_NO_BUFFER;
        return 0;
    }
    fillSession(r, scb, RUI_WRITE);
    LUA_COMMON& c = r->common;
    c.lua_rh[0] = LUA_RH0_BCI | LUA_RH0_ECI;
    if (openVcb->specific.open.lua_init_type == LUA_INIT_TYPE_SEC_IS) c.lua_rh[0] |= LUA_RH0_FI;
    c.lua_rh[1] = LUA_RH1_DR1I;
    c.lua_flag1 = LUA_FLOW_SSCP_NORM;
    c.lua_data_length = openVcb->common.lua_data_length;
    c.lua_data_ptr = openVcb->common.lua_data_ptr;
    c.lua_correlator = ORIGIN_LIBRARY;
    SLI_TRACE(TRC_FLOW, "iRuUI", "Issuing the INITSELF or logon message");
    ruiToService(scb, r);
    sliRuiCall(asVcb(r));
    if (c.lua_flag2 & LUA_FLAG2_IN_PROGRESS) return 1;
    ruiFromService(scb, r);
    // Completed in the call: written, unless it failed. Its completion goes
    // through the pipe as any other; a failure is the caller's to report.
    if (goodReturn(asVcb(r)) || c.lua_sec_rc == LUA_INITIAL_WRITE_D20) {
        SLI_TRACE(TRC_FLOW, "iRuUI", "Write completed in the call, rc = %04X/%08X", c.lua_prim_rc, c.lua_sec_rc);
        ipcInput(r);
        return 1;
    }
    SLI_TRACE(TRC_ERROR, "iRuUI", "Write failed in the call, rc = %04X/%08X", c.lua_prim_rc, c.lua_sec_rc);
    *prim = c.lua_prim_rc;
    *sec = c.lua_sec_rc;
    freeRUI(r, scb);
    return 0;
}

void issueRuiTerm(SCB* scb) {
    // Its own record: the session can be ended even when the pool is empty.
    RuiVcb* r = &scb->termRuiVcb;
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    fillSession(r, scb, RUI_TERM);
    r->common.lua_correlator = ORIGIN_LIBRARY;
    SLI_TRACE(TRC_FLOW, "iRuTm", "Issuing RUI_TERM");
    handOff(r, scb);
}

void issueUserRuiRead(SCB* scb, unsigned char* buffer, u16 length, u16 flow) {
    if (flow >= LUA_FLOW_COUNT) return;
    RuiVcb* r = &scb->readRuiVcb[flow];
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    scb->readMarks[flow] = SCB::ReadMarks{};  // a new read: no marks yet
    fillSession(r, scb, RUI_READ);
    r->common.lua_data_ptr = buffer;
    r->common.lua_max_length = length;
    r->common.lua_flag1 = flowBit(flow);
    SLI_TRACE(TRC_FLOW, "iRuRd", "Issuing RUI_READ on flow %d", flow);
    handOff(r, scb);
}

void issueRuiRead(SCB* scb, u16 flow) {
    if (flow >= LUA_FLOW_COUNT) return;
    issueUserRuiRead(scb, scb->bufferPtr[flow], scb->bufferSize[flow], flow);
}

void issueRuiPurge(SCB* scb, RuiVcb* readVcb) {
    RuiVcb* r = takeRui(scb);
    if (r == nullptr) return;
    fillSession(r, scb, RUI_PURGE);
    r->common.lua_data_ptr = reinterpret_cast<unsigned char*>(readVcb);
    SLI_TRACE(TRC_FLOW, "iRuPg", "Issuing RUI_PURGE");
    handOff(r, scb);
}

static void pushHeldWrites(SCB* scb);
static void addPendingWrite(RuiVcb* vcb);

// Whether a write of the session is held, to be written again later.
static bool sessionHoldsWrite(SCB* scb) {
    bool held = false;
    SliEnterCritSec();
    if (writesWaiting != nullptr)
        for (std::int32_t i = 0; i < writesWaiting->itemCount && !held; ++i)
            held = scbOwnsRuiVcb(scb, ListRead(writesWaiting, i));
    SliExitCritSec();
    return held;
}

bool issueRuiWrite(RuiVcb* vcb, SCB* scb) {
    LUA_COMMON& c = vcb->common;
    const std::uint32_t correlator = c.lua_correlator;
    fillSession(vcb, scb, RUI_WRITE);
    c.lua_correlator = correlator;
    // A session's writes reach the host in the order it made them: behind
    // one it holds (a +RSP(SDT) refused as a duplicate, say), a later one
    // (the data the application may send once ready) waits its turn.
    if (sessionHoldsWrite(scb)) {
        SLI_TRACE(TRC_FLOW, "iRuWr", "Write held behind the session's held write");
        addPendingWrite(vcb);
        pushHeldWrites(scb);
        return true;
    }
    ruiToService(scb, vcb);
    sliRuiCall(asVcb(vcb));
    if (c.lua_flag2 & LUA_FLAG2_IN_PROGRESS) return true;
    ruiFromService(scb, vcb);
    if (refusedAsDuplicate(c)) {
        SLI_TRACE(TRC_FLOW, "iRuWr", "Write refused as a duplicate, holding it");
        addPendingWrite(vcb);
        return true;
    }
    SLI_TRACE(TRC_FLOW, "iRuWr", "Write completed in the call");
    ipcInput(vcb);
    return false;
}

static void issueCommand(SCB* scb, unsigned char* ru, std::uint8_t flowFlag) {
    RuiVcb* r = takeRui(scb);
    if (r == nullptr) return;
    r->common.lua_rh[0] = LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI;
    r->common.lua_rh[1] = LUA_RH1_DR1I;
    r->common.lua_flag1 = flowFlag;
    r->common.lua_data_length = 1;
    r->common.lua_data_ptr = ru;
    r->common.lua_correlator = ORIGIN_LIBRARY;
    issueRuiWrite(r, scb);
}

void issueRuiChase(SCB* scb) { issueCommand(scb, CHASE_RU, LUA_FLOW_LU_NORM); }
void issueRuiRshutd(SCB* scb) { issueCommand(scb, RSHUTD_RU, LUA_FLOW_LU_EXP); }
void issueRuiShutc(SCB* scb) { issueCommand(scb, SHUTC_RU, LUA_FLOW_LU_EXP); }

// A response record for request on flow, not yet issued. Its RH is what SNA
// has a response carry: RU category and FI as the request's, BCI and ECI
// (a response is a chain of its own), DR1I and DR2I (and QRI) as the
// request's, and RTI and SDI for a negative one.
static RuiVcb* buildResponse(SCB* scb, const LUA_VERB_RECORD* request, u16 flow, u32 origin, bool negative) {
    RuiVcb* r = takeRui(scb);
    if (r == nullptr) return nullptr;
    const LUA_COMMON& q = request->common;
    r->common.lua_th[4] = q.lua_th[4];
    r->common.lua_th[5] = q.lua_th[5];
    r->common.lua_rh[0] = static_cast<std::uint8_t>(LUA_RH0_RRI | (q.lua_rh[0] & (LUA_RH0_RUCAT | LUA_RH0_FI)) |
                                                    LUA_RH0_BCI | LUA_RH0_ECI | (negative ? LUA_RH0_SDI : 0));
    r->common.lua_rh[1] = static_cast<std::uint8_t>((q.lua_rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I | LUA_RH1_QRI)) |
                                                    (negative ? LUA_RH1_RTI : 0));
    r->common.lua_flag1 = flowBit(flow);
    r->common.lua_correlator = origin;
    return r;
}

static bool isCommand(const LUA_COMMON& q) { return (q.lua_rh[0] & LUA_RH0_RUCAT) != LUA_RH0_FMD; }

// How many of the request's first bytes a response names it by: the request
// code of an SC or DFC request; the NS header of a request to or from the
// SSCP with FI set.
static u16 requestHead(const LUA_COMMON& q, u16 flow) {
    if (q.lua_data_ptr == nullptr || q.lua_data_length == 0) return 0;
    if (isCommand(q)) return 1;
    if ((flow == SSCP_NORM || flow == SSCP_EXP) && (q.lua_rh[0] & LUA_RH0_FI)) return q.lua_data_length < 3 ? 0 : 3;
    return 0;
}

// The RU bytes go with the write: at most kRuiSpareBytes.
static void carry(RuiVcb* r, const unsigned char* data, u16 length) {
    if (length > kRuiSpareBytes) length = kRuiSpareBytes;
    if (length > 0) std::memcpy(r->spare, data, length);
    r->common.lua_data_ptr = r->spare;
    r->common.lua_data_length = length;
}

static bool negotiableBind(const LUA_COMMON& q) {
    return isCommand(q) && q.lua_data_ptr != nullptr && q.lua_data_length >= 2 &&
           q.lua_data_ptr[0] == LUA_MESSAGE_TYPE_BIND && (q.lua_data_ptr[1] & 0x0F) == 0;
}

void issueRuiPosRsp(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin) {
    if (negotiableBind(request->common)) {
        // A negotiable BIND is accepted with its image; without an exit
        // routine to change it, the image is the BIND as received.
        u16 n = request->common.lua_data_length;
        if (n > kBindImageSize) n = kBindImageSize;
        unsigned char* image = bindImage(scb);
        if (image == nullptr) {
            scb->poolExhausted = 1;  // no pool: the pass fails the session
            return;
        }
        std::memcpy(image, request->common.lua_data_ptr, n);
        issueRuiNegotiableBind(scb, request, flow, origin);
        return;
    }
    RuiVcb* r = buildResponse(scb, request, flow, origin, false);
    if (r == nullptr) return;
    carry(r, request->common.lua_data_ptr, requestHead(request->common, flow));
    issueRuiWrite(r, scb);
}

void issueRuiPosRspWithData(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin, u16 length,
                            const unsigned char* data) {
    RuiVcb* r = buildResponse(scb, request, flow, origin, false);
    if (r == nullptr) return;
    r->common.lua_data_length = length;
    if (length <= kRuiSpareBytes) {
        // The write carries its own copy: the source may be reused at once.
        if (length > 0) std::memcpy(r->spare, data, length);
        r->common.lua_data_ptr = r->spare;
    } else {
        r->common.lua_data_ptr = const_cast<unsigned char*>(data);
    }
    issueRuiWrite(r, scb);
}

void issueRuiNegRsp(SCB* scb, LUA_VERB_RECORD* request, u32 sense, u16 flow, u32 origin) {
    RuiVcb* r = buildResponse(scb, request, flow, origin, true);
    if (r == nullptr) return;
    // The four sense bytes, then the start of the request: its request code,
    // or up to three bytes of a data request, so the host can tell which
    // request was refused.
    const LUA_COMMON& q = request->common;
    u16 head = 0;
    if (q.lua_data_ptr != nullptr && q.lua_data_length > 0) head = isCommand(q) ? 1 : std::min<u16>(q.lua_data_length, 3);
    r->spare[0] = static_cast<unsigned char>(sense >> 24);
    r->spare[1] = static_cast<unsigned char>(sense >> 16);
    r->spare[2] = static_cast<unsigned char>(sense >> 8);
    r->spare[3] = static_cast<unsigned char>(sense);
    if (head > 0) std::memcpy(r->spare + 4, q.lua_data_ptr, head);
    r->common.lua_data_ptr = r->spare;
    r->common.lua_data_length = static_cast<u16>(4 + head);
    issueRuiWrite(r, scb);
}

void issueRuiNegotiableBind(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32 origin) {
    RuiVcb* r = buildResponse(scb, request, flow, origin, false);
    if (r == nullptr) return;
    u16 n = request->common.lua_data_length;
    if (n > kBindImageSize) n = kBindImageSize;  // the image holds no more
    r->common.lua_data_length = n;
    r->common.lua_data_ptr = scb->pool->bindImage;  // the record is the pool's: it exists
    issueRuiWrite(r, scb);
}

void buildRuiSdtRsp(SCB* scb, LUA_VERB_RECORD* request, u16 flow, u32) {
    RuiVcb* r = buildResponse(scb, request, flow, ORIGIN_INPUT, false);
    if (r == nullptr) return;
    carry(r, request->common.lua_data_ptr, requestHead(request->common, flow));
    fillSession(r, scb, RUI_WRITE);
    scb->sdtRspVcb = r;
}

static void addPendingWrite(RuiVcb* vcb) {
    vcb->common.lua_prim_rc = LUA_IN_PROGRESS;
    vcb->common.lua_sec_rc = 0;
    SliEnterCritSec();
    const bool held = writesWaiting != nullptr && ListAppend(writesWaiting, vcb);
    SliExitCritSec();
    if (!held) {
        // No room to hold it: it reaches its state machine as the refused
        // write it is, rather than vanishing.
        SLI_TRACE(TRC_ERROR, "AdPWr", "Cannot hold the write, completing it as refused");
        vcb->common.lua_prim_rc = LUA_UNSUCCESSFUL;
        vcb->common.lua_sec_rc = LUA_DUPLICATE_REFUSED_87;
        ipcInput(vcb);
    }
}

// Writes a held write again; it has been taken off writesWaiting and
// counted as with the service (under the library lock).
static void reissueHeld(RuiVcb* r, SCB* owner) {
    SLI_TRACE(TRC_FLOW, "CFPW1", "Re-issuing held write %p", static_cast<void*>(r));
    r->common.lua_prim_rc = 0;
    r->common.lua_sec_rc = 0;
    std::memset(r->common.lua_resv56, 0, sizeof r->common.lua_resv56);
    sliRuiCall(asVcb(r));
    if (r->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) return;
    SliEnterCritSec();
    // Refused again: it goes back to the head of the queue, to be tried at
    // the next completion of a write, as the first refusal was.
    const bool again = refusedAsDuplicate(r->common) && scbOwningRui(r) == owner && writesWaiting != nullptr &&
                       ListInsert(writesWaiting, 0, r);
    if (again) r->common.lua_prim_rc = LUA_IN_PROGRESS;
    ruiFromService(owner, r);
    SliExitCritSec();
    if (again) {
        SLI_TRACE(TRC_FLOW, "CFPW1", "Held write %p refused again, held again", static_cast<void*>(r));
        return;
    }
    ipcInput(r);
}

void checkForPendingWrites() {
    SLI_TRACE(TRC_FLOW, "CFPW1", "Checking for pending writes");
    SliEnterCritSec();
    auto* r = writesWaiting != nullptr ? static_cast<RuiVcb*>(ListDelete(writesWaiting, 0)) : nullptr;
    // Held writes of an ended session were taken off the queue with it.
    SCB* owner = r != nullptr ? scbOwningRui(r) : nullptr;
    // Counted as with the service from here: the SCB's memory stays while
    // the write is out, even if its session ends meanwhile.
    if (owner != nullptr) ruiToService(owner, r);
    SliExitCritSec();
    if (r == nullptr || owner == nullptr) return;
    reissueHeld(r, owner);
}

// With no write of the session at the service, no completion of its own
// will make its held writes go: the oldest goes now. Library lock taken.
static void pushHeldWrites(SCB* scb) {
    RuiVcb* r = nullptr;
    SliEnterCritSec();
    // Pool records with the service are writes but for a rare purge; the
    // records themselves are the service's meanwhile and are not read.
    const bool out = (scb->ruiAtService & kRuiPoolBits) != 0;
    if (!out && writesWaiting != nullptr) {
        for (std::int32_t i = 0; i < writesWaiting->itemCount; ++i) {
            if (scbOwnsRuiVcb(scb, ListRead(writesWaiting, i))) {
                r = static_cast<RuiVcb*>(ListDelete(writesWaiting, i));
                ruiToService(scb, r);
                break;
            }
        }
    }
    SliExitCritSec();
    if (r != nullptr) reissueHeld(r, scb);
}

void dropPendingWrites(SCB* scb) {
    if (writesWaiting == nullptr) return;
    for (std::int32_t i = writesWaiting->itemCount - 1; i >= 0; --i)
        if (scbOwnsRuiVcb(scb, ListRead(writesWaiting, i))) ListDelete(writesWaiting, i);
}
