// The strict host: every RU the library writes is checked against the SNA
// rules for the session's state and BIND, as a real host checks it. A
// request that breaks one is refused with the rule's sense, a response that
// breaks one is ignored, and both are recorded (docs/hostfile.md has the
// table). The state followed here is kept with checking off too: the host's
// echo needs the BIND's RU size.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dravik/service.h"

namespace dravik {

namespace {

// A row ties a rule number to the short name strictRuleName returns and the sentence violationText
// prints.
struct RuleText {
    int rule;
    const char* name;
    const char* text;
};

// Rows are found by number, so their order is free. The sense codes are not here but in
// DRAVIK_STRICT_RULES, so a new rule needs an entry in both places.
const RuleText kRules[] = {
    {DRAVIK_V_NO_SESSION, "no session", "a request on an LU flow while no LU-LU session is bound"},
    {DRAVIK_V_TRAFFIC_RESET, "data traffic reset",
     "a normal-flow request or a DFC request before +RSP(SDT) or after +RSP(CLEAR)"},
    {DRAVIK_V_CATEGORY, "RU category", "an RU category the secondary may not send on this flow"},
    {DRAVIK_V_REQUEST_CODE, "request code", "a request code the secondary may not send on this flow"},
    {DRAVIK_V_FI, "format indicator", "an SC or DFC request without FI"},
    {DRAVIK_V_RU_LENGTH, "RU length", "an RU longer than the session allows, or a command without its request code"},
    {DRAVIK_V_RESPONSE_FORM, "form of response",
     "ERI without DR1I or DR2I, or CHASE, SHUTC, RSHUTD or SIGNAL not asking for a definite response"},
    {DRAVIK_V_CHAIN, "chaining",
     "a first RU while a chain is open, a middle or last RU with none open, or a command or expedited RU "
     "not alone in its chain"},
    {DRAVIK_V_CHAIN_RQD, "definite response in a chain", "a definite response asked before the last RU of a chain"},
    {DRAVIK_V_CHAIN_CD, "change direction in a chain", "CDI on an RU that does not end its chain"},
    {DRAVIK_V_CHAIN_BB, "begin bracket in a chain", "BBI on an RU that does not begin its chain"},
    {DRAVIK_V_CHAIN_EB, "end bracket",
     "EBI not on a first RU, CEBI not on a last RU, or either when the BIND does not let the secondary end "
     "brackets"},
    {DRAVIK_V_BRACKET, "bracket state", "a chain between brackets without BBI, or BBI inside a bracket"},
    {DRAVIK_V_DIRECTION, "direction", "half-duplex flip-flop: a chain begun while the host holds the direction"},
    {DRAVIK_V_INIT_ACTIVE, "INITSELF active", "an INITSELF while an earlier one is outstanding or accepted"},
    {DRAVIK_V_RSP_STRAY, "stray response",
     "a response to no outstanding host request on the flow (a response to a response, or a second one)"},
    {DRAVIK_V_RSP_UNASKED, "response not asked for",
     "a response to a request that asked for none, or a positive one to an exception-response request"},
    {DRAVIK_V_RSP_CATEGORY, "response category", "a response whose RU category or FI is not the request's"},
    {DRAVIK_V_RSP_SENSE, "response sense",
     "a negative response without SDI and four sense bytes, or a positive one with SDI"},
    {DRAVIK_V_RSP_CHAIN, "response chaining", "a response without BCI and ECI"},
    {DRAVIK_V_RSP_DR, "response DR bits", "a response whose DR1I and DR2I are not the request's"},
    {DRAVIK_V_RSP_DATA, "response data",
     "a positive response to an SC or DFC request without its request code, to a negotiable BIND without "
     "the BIND image, or to an NS request without its NS header"},
};

// Returns a pointer into the static table, or null for a number without a row, which callers must
// handle.
const RuleText* ruleText(int rule) {
    for (const RuleText& r : kRules)
        if (r.rule == rule) return &r;
    return nullptr;
}

// The list macro expands to one case per rule, so the numbers must be distinct to compile. An
// unlisted number gives 0.
u32 senseOf(int rule) {
    switch (rule) {
#define DRAVIK_V_SENSE_(name, number, sense) case name: return sense;
        DRAVIK_STRICT_RULES(DRAVIK_V_SENSE_)
#undef DRAVIK_V_SENSE_
    default: return 0;
    }
}

constexpr u8 kCebi = 0x01;   // RH byte 2: conditional end bracket
constexpr u8 kRqr = 0xA3;
constexpr std::size_t kSscpMaxRu = 256;   // the SSCP-LU session's RUs, both ways
// Once the list holds more than this, record drops the oldest entry for each new one.
constexpr std::size_t kKeepViolations = 100000;

// ERI alone does not count as asking: it only qualifies DR1I or DR2I.
bool asksResponse(const u8 rh[3]) { return (rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I)) != 0; }
// DR1I without ERI is definite. DR1I with ERI still asks for a response, but only a negative one,
// so this is false.
bool definite(const u8 rh[3]) { return asksResponse(rh) && !(rh[1] & LUA_RH1_ERI); }

bool isInitself(const Bytes& d) { return d.size() >= 3 && d[0] == 0x01 && d[1] == 0x06 && d[2] == 0x81; }

// DFC requests a secondary LU sends, by flow.
bool dfcAllowed(u8 flow, u8 code) {
    // SSCP_EXP falls to the default, and checkRequest has by then refused DFC there as a category
    // error.
    switch (flow) {
    case LU_NORM:
        return code == LUA_MESSAGE_TYPE_CANCEL || code == LUA_MESSAGE_TYPE_CHASE || code == 0x04 /* LUSTAT */ ||
               code == LUA_MESSAGE_TYPE_BID || code == LUA_MESSAGE_TYPE_RTR || code == LUA_MESSAGE_TYPE_QC ||
               code == LUA_MESSAGE_TYPE_BIS;
    case LU_EXP:
        return code == LUA_MESSAGE_TYPE_SIGNAL || code == LUA_MESSAGE_TYPE_RSHUTD ||
               code == LUA_MESSAGE_TYPE_SHUTC || code == LUA_MESSAGE_TYPE_QEC || code == LUA_MESSAGE_TYPE_RELQ ||
               code == LUA_MESSAGE_TYPE_SBI;
    case SSCP_NORM:
        return code == 0x04;   // LUSTAT to the SSCP
    default:
        return false;
    }
}

// DFC requests that always ask for a definite response.
bool needsDefinite(u8 code) {
    return code == LUA_MESSAGE_TYPE_CHASE || code == LUA_MESSAGE_TYPE_SHUTC || code == LUA_MESSAGE_TYPE_RSHUTD ||
           code == LUA_MESSAGE_TYPE_SIGNAL;
}

// Each byte is read only if the BIND is long enough, so a short one leaves the remaining fields at
// the defaults of BindParams.
BindParams parseBind(const Bytes& b) {
    BindParams p;
    if (b.size() > 5) p.libMayEndBracket = (b[5] & 0x01) != 0;
    if (b.size() > 6) p.brackets = (b[6] & 0x20) != 0;
    if (b.size() > 7) {
        // The mode is the top two bits: a byte of 0x80 gives 2, the value tested elsewhere for
        // half-duplex flip-flop.
        p.mode = static_cast<u8>(b[7] >> 6);
        p.libSendsFirst = (b[7] & 0x01) != 0;
    }
    if (b.size() > 10) p.libMaxRu = ruSizeOf(b[10]);
    if (b.size() > 11) p.hostMaxRu = ruSizeOf(b[11]);
    return p;
}

// A response carries the sequence number of its request in TH bytes 4 and 5, high byte first: 01
// 02 looks up 258.
SentRequest* requestAnswered(Session& s, u8 flow, const u8 th[6]) {
    return s.sentRequest(flow, static_cast<u16>((th[4] << 8) | th[5]));
}

// Returns the first rule broken, or 0, and changes no state. The order of the tests matters: it
// decides which rule, and so which sense, is reported when a request breaks several.
int checkRequest(Session& s, const LoggedWrite& w) {
    const StrictState& t = s.strict;
    const u8* rh = w.info.rh;
    const u8 flow = w.info.flow;
    const u8 cat = rh[0] & LUA_RH0_RUCAT;
    const bool bci = rh[0] & LUA_RH0_BCI, eci = rh[0] & LUA_RH0_ECI;
    const Bytes& d = w.data;
    const u8 code = d.empty() ? 0 : d[0];
    const bool lu = !isSscpFlow(flow);

    // SSCP flows need no BIND, since the INITSELF that asks for a session travels there.
    if (lu && !t.bound) return DRAVIK_V_NO_SESSION;
    // What the secondary may send where.
    if (cat == LUA_RH0_NC) return DRAVIK_V_CATEGORY;
    if (cat == LUA_RH0_SC && flow != LU_EXP) return DRAVIK_V_CATEGORY;
    if (cat == LUA_RH0_FMD && isExpedited(flow)) return DRAVIK_V_CATEGORY;
    if (cat == LUA_RH0_DFC && flow == SSCP_EXP) return DRAVIK_V_CATEGORY;
    // SC and DFC requests are commands: they need FI, a request code in the first byte and a chain
    // of their own.
    if (cat != LUA_RH0_FMD) {
        if (!(rh[0] & LUA_RH0_FI)) return DRAVIK_V_FI;
        // Must come before the code tests: for an empty RU code is only a placeholder 0.
        if (d.empty()) return DRAVIK_V_RU_LENGTH;
        if (cat == LUA_RH0_SC && code != kRqr) return DRAVIK_V_REQUEST_CODE;
        if (cat == LUA_RH0_DFC && !dfcAllowed(flow, code)) return DRAVIK_V_REQUEST_CODE;
        if (!(bci && eci)) return DRAVIK_V_CHAIN;
    }
    if (isExpedited(flow) && !(bci && eci)) return DRAVIK_V_CHAIN;
    if ((rh[1] & LUA_RH1_ERI) && !asksResponse(rh)) return DRAVIK_V_RESPONSE_FORM;
    if (cat == LUA_RH0_DFC && needsDefinite(code) && !definite(rh)) return DRAVIK_V_RESPONSE_FORM;
    if (cat == LUA_RH0_FMD) {
        // FMD has been refused on expedited flows above, so the flow here is LU_NORM, with the
        // BIND's limit, or SSCP_NORM, with the fixed one. A limit of 0 means no limit.
        std::size_t max = flow == LU_NORM ? t.bind.libMaxRu : kSscpMaxRu;
        if (max && d.size() > max) return DRAVIK_V_RU_LENGTH;
    }
    // Data traffic: LU data and DFC requests only between +RSP(SDT) and CLEAR.
    if (lu && !t.active && (flow == LU_NORM || cat == LUA_RH0_DFC)) return DRAVIK_V_TRAFFIC_RESET;
    // Only a first RU carries the NS header. initOut stays set until the host refuses the INITSELF
    // or reports by NOTIFY or NSPE that the session did not start.
    if (flow == SSCP_NORM && cat == LUA_RH0_FMD && bci && isInitself(d) && t.initOut) return DRAVIK_V_INIT_ACTIVE;
    // One chain at a time on a normal flow; CANCEL ends an open one.
    if (!isExpedited(flow)) {
        const bool open = t.chainOpen[flow];
        if (cat == LUA_RH0_FMD) {
            // One comparison covers both errors: BCI while a chain is open (true, true), and a
            // middle or last RU with none open (false, false).
            if (bci == open) return DRAVIK_V_CHAIN;
        } else if (open && !(cat == LUA_RH0_DFC && code == LUA_MESSAGE_TYPE_CANCEL)) {
            return DRAVIK_V_CHAIN;
        }
    }
    // What follows concerns chains of data; commands have passed all their tests.
    if (cat != LUA_RH0_FMD) return 0;
    // Bits a chain carries on its first or its last RU only.
    if (!eci && definite(rh)) return DRAVIK_V_CHAIN_RQD;
    if (!eci && (rh[2] & LUA_RH2_CDI)) return DRAVIK_V_CHAIN_CD;
    if (!bci && (rh[2] & LUA_RH2_BBI)) return DRAVIK_V_CHAIN_BB;
    // EBI belongs on the first RU although the bracket ends with the chain; CEBI belongs on the
    // last.
    if ((!bci && (rh[2] & LUA_RH2_EBI)) || (!eci && (rh[2] & kCebi))) return DRAVIK_V_CHAIN_EB;
    if (flow != LU_NORM) return 0;
    // Noted here because an RU that opens a bracket is excused from the direction test below.
    const bool beginsBracket = t.bind.brackets && bci && !t.inBracket && (rh[2] & LUA_RH2_BBI);
    if (t.bind.brackets) {
        if ((rh[2] & (LUA_RH2_EBI | kCebi)) && !t.bind.libMayEndBracket) return DRAVIK_V_CHAIN_EB;
        if (bci && !t.inBracket && !(rh[2] & LUA_RH2_BBI)) return DRAVIK_V_BRACKET;
        if (bci && t.inBracket && (rh[2] & LUA_RH2_BBI)) return DRAVIK_V_BRACKET;
    }
    // Between brackets either side may begin one (the host resolves
    // contention); otherwise a flip-flop chain needs the direction.
    if (t.bind.mode == 2 && bci && !t.libHasDirection && !beginsBracket) return DRAVIK_V_DIRECTION;
    return 0;
}

// The state a request moves on, when it is accepted (or checking is off).
void applyRequest(Session& s, const LoggedWrite& w) {
    // With checking off this also runs for requests that break a rule, so it must cope with any
    // order of RUs.
    StrictState& t = s.strict;
    const u8* rh = w.info.rh;
    const u8 flow = w.info.flow;
    const u8 cat = rh[0] & LUA_RH0_RUCAT;
    const bool bci = rh[0] & LUA_RH0_BCI, eci = rh[0] & LUA_RH0_ECI;
    if (!isExpedited(flow)) {
        if (cat == LUA_RH0_FMD) {
            // The first RU announces the end of the bracket, but it takes effect only at the last
            // RU, so the bit is kept until then.
            if (bci) t.chainEnds[flow] = (rh[2] & LUA_RH2_EBI) != 0;
            t.chainOpen[flow] = !eci;
        } else if (cat == LUA_RH0_DFC && !w.data.empty() && w.data[0] == LUA_MESSAGE_TYPE_CANCEL) {
            t.chainOpen[flow] = false;
        }
    }
    if (flow == LU_NORM && cat == LUA_RH0_FMD) {
        // Beginning a bracket also takes the direction, as checkRequest allowed it without holding
        // it.
        if (bci && (rh[2] & LUA_RH2_BBI)) {
            t.inBracket = true;
            t.libHasDirection = true;
        }
        if (eci) {
            // Runs after the BBI step on purpose: a single RU with both BBI and EBI sets inBracket
            // and clears it again, a bracket of one chain.
            if (t.chainEnds[flow] || (rh[2] & kCebi)) t.inBracket = false;
            if ((rh[2] & LUA_RH2_CDI) && t.bind.mode == 2) t.libHasDirection = false;
        }
    }
    if (flow == SSCP_NORM && cat == LUA_RH0_FMD && bci && isInitself(w.data)) {
        t.initOut = true;
        // Kept so that strictOnHostSend can tell a refusal of this INITSELF from a response to
        // another request.
        t.initSeq = static_cast<u16>((w.info.th[4] << 8) | w.info.th[5]);
    }
}

// Sets req even when a rule is broken, because with checking off the caller still applies the
// response to that request. It is null if no request matches.
int checkResponse(Session& s, const LoggedWrite& w, SentRequest*& req) {
    const u8* rh = w.info.rh;
    const Bytes& d = w.data;
    req = requestAnswered(s, w.info.flow, w.info.th);
    SentRequest* r = req;
    if (!r || r->answered) return DRAVIK_V_RSP_STRAY;
    const bool neg = (rh[1] & LUA_RH1_RTI) != 0;
    if (!asksResponse(r->rh)) return DRAVIK_V_RSP_UNASKED;
    // An exception-response request may be answered only negatively; silence stands for success.
    if ((r->rh[1] & LUA_RH1_ERI) && !neg) return DRAVIK_V_RSP_UNASKED;
    const u8 kind = LUA_RH0_RUCAT | LUA_RH0_FI;
    if ((rh[0] & kind) != (r->rh[0] & kind)) return DRAVIK_V_RSP_CATEGORY;
    if ((rh[0] & (LUA_RH0_BCI | LUA_RH0_ECI)) != (LUA_RH0_BCI | LUA_RH0_ECI)) return DRAVIK_V_RSP_CHAIN;
    const u8 dr = LUA_RH1_DR1I | LUA_RH1_DR2I;
    if ((rh[1] & dr) != (r->rh[1] & dr)) return DRAVIK_V_RSP_DR;
    if (neg) {
        // The sense data takes the first four bytes, so a shorter RU cannot hold it.
        if (!(rh[0] & LUA_RH0_SDI) || d.size() < 4) return DRAVIK_V_RSP_SENSE;
        return 0;
    }
    if (rh[0] & LUA_RH0_SDI) return DRAVIK_V_RSP_SENSE;
    if ((r->rh[0] & LUA_RH0_RUCAT) != LUA_RH0_FMD) {
        if (d.empty() || d[0] != r->code) return DRAVIK_V_RSP_DATA;
        // A low half of 0 in the extra byte marks a negotiable BIND: 0x10 is negotiable, 0x01 is
        // not.
        const bool negotiable = r->code == LUA_MESSAGE_TYPE_BIND && (r->extra & 0x0F) == 0;
        // Twelve bytes are the least that let parseBind read both RU sizes, at offsets 10 and 11.
        if (negotiable && (d.size() < 12 || d[0] != LUA_MESSAGE_TYPE_BIND)) return DRAVIK_V_RSP_DATA;
    } else if (isSscpFlow(w.info.flow) && (r->rh[0] & LUA_RH0_FI) && r->headLen == 3) {
        if (d.size() < 3 || !std::equal(r->head, r->head + 3, d.begin())) return DRAVIK_V_RSP_DATA;
    }
    return 0;
}

// Clears only the LU flows: chains with the SSCP do not depend on the BIND. The direction is left
// alone; SDT sets it anew.
void resetFlows(StrictState& t) {
    for (u8 f : {LU_NORM, LU_EXP}) {
        t.chainOpen[f] = false;
        t.chainDropped[f] = false;
    }
    t.inBracket = false;
    t.hostChainEnds = false;
}

// Marks the request answered, then moves the session on for a positive response to BIND, SDT,
// CLEAR or UNBIND.
void applyResponse(Session& s, const LoggedWrite& w, SentRequest* r) {
    StrictState& t = s.strict;
    if (!r) return;
    r->answered = true;
    // A negative response uses up the request but leaves the session state as it was.
    if (w.info.rh[1] & LUA_RH1_RTI) return;
    switch (r->code) {
    case LUA_MESSAGE_TYPE_BIND: {
        const bool negotiable = (r->extra & 0x0F) == 0;
        // Tested again because with checking off a response without the image gets this far; the
        // BIND as sent is then used.
        const bool image = w.data.size() >= 12 && w.data[0] == LUA_MESSAGE_TYPE_BIND;
        t.bind = parseBind(negotiable && image ? w.data : t.bindSent);
        // Answered: a second response to it is a stray, and the next BIND
        // brings its own copy.
        Bytes().swap(t.bindSent);
        t.bound = true;
        // BIND alone does not open data traffic; that waits for the positive response to SDT.
        t.active = false;
        resetFlows(t);
        break;
    }
    case LUA_MESSAGE_TYPE_SDT:
        t.active = true;
        resetFlows(t);
        // Outside flip-flop the direction is always the library's. In flip-flop the BIND says who
        // sends first.
        t.libHasDirection = t.bind.mode != 2 || t.bind.libSendsFirst;
        break;
    // The session stays bound after CLEAR, so a later SDT can start traffic again without a new
    // BIND.
    case LUA_MESSAGE_TYPE_CLEAR:
        t.active = false;
        resetFlows(t);
        break;
    case LUA_MESSAGE_TYPE_UNBIND:
        t.bound = false;
        t.active = false;
        resetFlows(t);
        break;
    default:
        break;
    }
}

// The flow number is the index, so the names must stand in the order of the flow constants.
const char* flowName(u8 flow) {
    static const char* names[LUA_FLOW_COUNT] = {"LU_NORM", "SSCP_NORM", "LU_EXP", "SSCP_EXP"};
    return flow < LUA_FLOW_COUNT ? names[flow] : "?";
}

// Called from strictOnWrite, with the log's lock held for the write's index.
void record(Session& s, LoggedWrite& w, int rule, bool answered, bool unbound) {
    Service& S = svc();
    lockLog();
    // Releases the log on every way out, an exception from the containers included.
    struct Held {
        ~Held() { unlockLog(); }
    } held;
    Violation v;
    DRAVIK_VIOLATION& i = v.info;
    // Indexes keep counting when old entries go: with a base of 5 and 10 entries kept, the next
    // index is 15.
    i.index = S.violationBase + static_cast<u32>(S.violations.size());
    i.write_index = w.info.index;
    i.sid = s.sid;
    std::memcpy(i.luname, w.info.luname, sizeof i.luname);
    i.flow = w.info.flow;
    std::memcpy(i.th, w.info.th, 6);
    std::memcpy(i.rh, w.info.rh, 3);
    i.is_response = w.info.is_response;
    i.answered = answered;
    i.unbound = unbound;
    // Only the start of the RU is kept; length below holds the full size, so violationText can
    // tell that bytes are left out.
    std::size_t n = std::min<std::size_t>(w.data.size(), sizeof i.first);
    if (n) std::memcpy(i.first, w.data.data(), n);
    i.rule = static_cast<u16>(rule);
    i.length = static_cast<u32>(w.data.size());
    i.sense = senseOf(rule);
    S.violationOfWrite[w.info.index] = i.index;
    S.violations.push_back(v);
    // The map entry, the record and the base must move together: strictAnswer finds a record at
    // its index minus the base.
    if (S.violations.size() > kKeepViolations) {
        S.violationOfWrite.erase(S.violations.front().info.write_index);
        S.violations.pop_front();
        ++S.violationBase;
    }
    w.info.violation = 1;
}

}  // namespace

// The high half is the mantissa, the low half the power of two: 0x85 is 8 * 32 = 256. 0x8F would
// be 262144 and is capped at 65535; 0x00 gives 0, which checkRequest takes as no limit.
u32 ruSizeOf(u8 b) {
    u32 size = static_cast<u32>(b >> 4) << (b & 0x0F);
    return std::min<u32>(size, 0xFFFF);
}

const char* strictRuleName(int rule) {
    const RuleText* r = ruleText(rule);
    return r ? r->name : nullptr;
}

// Returns true when the write is accepted or checking is off, false when it is refused, ignored or
// discarded. A false return need not leave a violation: the rest of a refused chain is dropped
// without a record.
bool strictOnWrite(Session& s, LoggedWrite& w) {
    StrictState& t = s.strict;
    // A session without a host configuration is checked.
    const Strict mode = s.host.conf ? s.host.conf->strict : Strict::On;
    const u8 flow = w.info.flow;
    const u8* rh = w.info.rh;
    if (w.info.is_response) {
        SentRequest* r = nullptr;
        int rule = checkResponse(s, w, r);
        if (rule == 0 || mode == Strict::Off) {
            // A stray is not applied even with checking off; otherwise a second response to SDT,
            // say, would reset the flows again.
            applyResponse(s, w, rule == DRAVIK_V_RSP_STRAY ? nullptr : r);
            return true;
        }
        // Nobody answers a response: it is ignored, and its request stays
        // unanswered.
        record(s, w, rule, false, false);
        return false;
    }
    const bool fmd = (rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD;
    // Runs before checkRequest so that one bad RU gives one violation, not one for each RU left in
    // its chain.
    if (mode != Strict::Off && fmd && !isExpedited(flow) && t.chainDropped[flow]) {
        if (!(rh[0] & LUA_RH0_BCI)) {
            // The rest of a refused chain is discarded unanswered.
            if (rh[0] & LUA_RH0_ECI) {
                t.chainDropped[flow] = false;
                t.chainOpen[flow] = false;
            }
            return false;
        }
        // A new first RU ends the discarding. chainOpen must be cleared too, or checkRequest would
        // refuse this RU as a chain within a chain.
        t.chainDropped[flow] = false;
        t.chainOpen[flow] = false;
    }
    int rule = checkRequest(s, w);
    if (rule == 0 || mode == Strict::Off) {
        applyRequest(s, w);
        return true;
    }
    if (fmd && !isExpedited(flow)) {
        // If the refused RU was the last, nothing is left to discard. Otherwise the chain counts
        // as open and dropped until its ECI, or a new BCI, arrives.
        const bool last = (rh[0] & LUA_RH0_ECI) != 0;
        t.chainOpen[flow] = !last;
        t.chainDropped[flow] = !last;
        if (flow == LU_NORM) s.host.chain.clear();
    }
    const bool host = svc().standardHost;
    // Asked for at most until unbindSent is set, so further violations in the session do not bring
    // a second UNBIND.
    const bool unbind = host && mode == Strict::Unbind && t.bound && !t.unbindSent;
    // An exception-response request counts as answered too, since the answer to a refusal is
    // negative.
    record(s, w, rule, host && asksResponse(rh), unbind);
    return false;
}

// The second step after strictOnWrite: finds the violation recorded for this write, if there is
// one, and has the host act on it.
void strictAnswer(Session& s, const LoggedWrite& w) {
    Service& S = svc();
    lockLog();
    auto it = S.violationOfWrite.find(w.info.index);
    // No entry means that the write broke no rule or that its record has been dropped since.
    if (it == S.violationOfWrite.end() || it->second < S.violationBase) {
        unlockLog();
        return;
    }
    const DRAVIK_VIOLATION& v = S.violations[it->second - S.violationBase].info;
    // Copied while the log is locked, because v refers into the list and could be dropped by
    // another thread once it is unlocked.
    const u32 sense = v.sense;
    const bool unbind = v.unbound;
    const bool answered = v.answered;
    unlockLog();
    // The negative response goes before the UNBIND, while the session it belongs to still stands.
    if (answered) hostRespond(s, w, sense);
    if (unbind) {
        // Set before the call, so that strictOnWrite asks for no other UNBIND from here on.
        s.strict.unbindSent = true;
        hostStrictUnbind(s, sense);
    }
}

// Follows the host's side of the same state: brackets, direction, the BIND sent and the outcome of
// an INITSELF. It checks nothing.
void strictOnHostSend(Session& s, u8 flow, const Ru& ru) {
    StrictState& t = s.strict;
    const u8* rh = ru.rh;
    if (rh[0] & LUA_RH0_RRI) {
        // A refused INITSELF may be sent again.
        u16 seq = static_cast<u16>((ru.th[4] << 8) | ru.th[5]);
        if (flow == SSCP_NORM && (rh[1] & LUA_RH1_RTI) && seq == t.initSeq) t.initOut = false;
        return;
    }
    const u8 cat = rh[0] & LUA_RH0_RUCAT;
    const Bytes& d = ru.data;
    // Kept until the library answers: applyResponse parses it when the response brings no
    // negotiated image.
    if (cat == LUA_RH0_SC && !d.empty() && d[0] == LUA_MESSAGE_TYPE_BIND) t.bindSent = d;
    if (flow == SSCP_NORM && cat == LUA_RH0_FMD && d.size() >= 3) {
        // NOTIFY or NSPE: the SSCP tells the LU its session did not start.
        if ((d[0] == 0x81 && d[1] == 0x06 && d[2] == 0x20) || (d[0] == 0x01 && d[1] == 0x06 && d[2] == 0x04))
            t.initOut = false;
    }
    if (flow != LU_NORM || cat != LUA_RH0_FMD) return;
    if (rh[0] & LUA_RH0_BCI) {
        // As with chainEnds for the library, EBI on the first RU is held until the chain's last
        // RU.
        t.hostChainEnds = (rh[2] & LUA_RH2_EBI) != 0;
        if (rh[2] & LUA_RH2_BBI) t.inBracket = true;
        // A host chain takes the direction at its start and gives it back only by CDI on its last
        // RU. A single RU with CDI does both in turn, leaving it with the library.
        if (t.bind.mode == 2) t.libHasDirection = false;
    }
    if (rh[0] & LUA_RH0_ECI) {
        if (t.hostChainEnds || (rh[2] & kCebi)) t.inBracket = false;
        if ((rh[2] & LUA_RH2_CDI) && t.bind.mode == 2) t.libHasDirection = true;
    }
}

// Builds one line: the rule, the write's headers, the first bytes in hex and what became of the
// RU.
std::string violationText(const DRAVIK_VIOLATION& v) {
    const RuleText* r = ruleText(v.rule);
    char head[512];
    // snprintf cuts an overlong line at the buffer's size, and the result stays terminated.
    std::snprintf(head, sizeof head,
                  "%s (sense %08X): %s. %s session %08X write %u on %s: %s TH %02X%02X%02X%02X%02X%02X RH %02X%02X%02X, "
                  "%u bytes",
                  r ? r->name : "?", v.sense, r ? r->text : "?", v.luname, v.sid, v.write_index, flowName(v.flow),
                  v.is_response ? "response" : "request", v.th[0], v.th[1], v.th[2], v.th[3], v.th[4], v.th[5],
                  v.rh[0], v.rh[1], v.rh[2], v.length);
    std::string out = head;
    // v.first holds only the start of a long RU, so the loop is bounded by its size; " ..." then
    // marks the rest.
    const u32 n = std::min<u32>(v.length, sizeof v.first);
    for (u32 k = 0; k < n; ++k) {
        // Room for a space, two hex digits and the terminator.
        char b[4];
        std::snprintf(b, sizeof b, " %02X", v.first[k]);
        out += b;
    }
    if (v.length > n) out += " ...";
    if (v.is_response) out += "; ignored";
    else if (v.answered) out += "; answered with a negative response";
    else if (v.rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I)) out += "; recorded only (the standard host is off)";
    else out += "; not answered (no response asked for)";
    if (v.unbound) out += "; the host ended the session with UNBIND";
    return out;
}

}  // namespace dravik
