// The standard host: an SSCP and a primary LU that answer the library the
// way a host application does, as its description (hostconf.h) says.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "dravik/service.h"

namespace dravik {

namespace {

// Plays the host's side of a session: it answers what the library writes and sends requests of its
// own. hostStart must run first, because the rest reads the configuration and state it puts in
// s.host. hostOnInitDelivered may start the BIND; then hostOnWrite moves on with each positive
// response, from BIND over an optional STSN to SDT, and from CLEAR to what was noted for it.
// Requests from the library are named by kindOf, held against the reject rules, answered and then
// acted on. Outgoing RUs pass through hostSend, which numbers requests and records them so that
// their responses can be matched.
const u8 kScRh[3] = {0x6B, 0x80, 0x00};   // SC request, FI, BCI, ECI; definite response
const u8 kDfcRh[3] = {0x4B, 0x80, 0x00};  // DFC request, the same

const HostConfig& conf(Session& s) { return *s.host.conf; }

// The number is stored high byte first: 0x0102 becomes 01 02. The first byte is 0x2C on a normal
// flow and 0x2D on an expedited one.
void stdTh(u8 th[6], u8 flow, u16 seq) {
    th[0] = static_cast<u8>(0x2C | (isExpedited(flow) ? 0x01 : 0x00));
    th[1] = 0;
    th[2] = 0x02;                               // destination: the LU
    th[3] = isSscpFlow(flow) ? 0x00 : 0x01;     // origin: SSCP or the primary LU
    th[4] = static_cast<u8>(seq >> 8);
    th[5] = static_cast<u8>(seq);
}

// Runs fn now, or after delay ms on the session's service thread.
void later(Session& s, u32 delay, std::function<void(Session&)> fn) {
    // Without a delay fn runs inside this call, before the caller's next line. State that fn reads
    // must be set before later is called.
    if (delay == 0) fn(s);
    else addTimer(s, delay, std::move(fn));
}

// True for a request that wants a definite response. One with the exception bit set hears nothing
// unless a reject rule applies.
bool wantsResponse(const u8 rh[3]) {
    return (rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I)) && !(rh[1] & LUA_RH1_ERI);
}

// A sense of 0 makes a positive response, any other value a negative one.
void respond(Session& s, u8 flow, const u8 reqTh[6], const u8 reqRh[3], const Bytes& req, u32 sense) {
    bool neg = sense != 0;
    u8 rh[3];
    // The response keeps the category and format bits of the request and is a whole chain in one
    // RU. The sense bit announces the four sense bytes that start a negative one.
    rh[0] = static_cast<u8>(LUA_RH0_RRI | (reqRh[0] & (LUA_RH0_RUCAT | LUA_RH0_FI)) | LUA_RH0_BCI |
                            LUA_RH0_ECI | (neg ? LUA_RH0_SDI : 0));
    rh[1] = static_cast<u8>((reqRh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I | LUA_RH1_QRI)) | (neg ? LUA_RH1_RTI : 0));
    rh[2] = 0;
    Bytes ru;
    if (neg) {
        // Sense data, then the start of the request, as SNA has it.
        ru = {u8(sense >> 24), u8(sense >> 16), u8(sense >> 8), u8(sense)};
        // Up to three bytes of the request follow the sense: 0x08010000 for a request starting 01
        // 06 81 gives 08 01 00 00 01 06 81. The minimum keeps a shorter request from being read
        // past its end.
        ru.insert(ru.end(), req.begin(), req.begin() + std::min<std::size_t>(req.size(), 3));
    } else if ((reqRh[0] & LUA_RH0_RUCAT) != LUA_RH0_FMD) {
        // Outside FMD a positive response repeats the request code. FMD data without a header gets
        // an empty RU.
        if (!req.empty()) ru.push_back(req[0]);
    } else if ((reqRh[0] & LUA_RH0_FI) && req.size() >= 3) {
        ru.assign(req.begin(), req.begin() + 3);   // the NS header
    }
    u8 th[6];
    // A response carries the number of its request, so the header is built here and hostSend
    // doesn't choose a number.
    stdTh(th, flow, static_cast<u16>((reqTh[4] << 8) | reqTh[5]));
    hostSend(s, flow, rh, ru, th);
}

// Doesn't ask whether a BIND went out before; callers that want just one test bindSent themselves.
void sendBind(Session& s) {
    s.host.bindSent = true;
    hostSend(s, LU_EXP, kScRh, buildBind(conf(s)), nullptr);
}

void sendSc(Session& s, Bytes ru) { hostSend(s, LU_EXP, kScRh, ru, nullptr); }

void sendStsn(Session& s) {
    // The library's number goes first, then the host's, each high byte first. With 5 and 3 and the
    // action 0x50 the RU is A2 50 00 05 00 03.
    u16 sp = s.libSeq[LU_NORM], ps = s.hostSeq[LU_NORM];
    sendSc(s, {0xA2, conf(s).stsnAction, u8(sp >> 8), u8(sp), u8(ps >> 8), u8(ps)});
}

void sendClear(Session& s, u8 after) {
    // Remembered until the positive response to CLEAR, where hostOnWrite sends the UNBIND or SDT
    // named here. With 0 nothing follows.
    s.host.afterClear = after;
    s.host.inSession = false;
    sendSc(s, {0xA1});
}

// The type is the second byte of the RU. hostSend keeps it, and hostOnWrite answers the response
// to type 2 with a new BIND. bound stays set until that response.
void sendUnbind(Session& s, u8 type) {
    s.host.inSession = false;
    sendSc(s, {0x32, type});
}

std::string upper(std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
}

// A logon: SSCP data that starts with the prefix, read as ASCII or EBCDIC.
bool isLogon(const HostConfig& c, const Bytes& d) {
    if (c.logonPrefix.empty()) return true;
    static const char ebcdicUpper[] = "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9"
                                      "\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9";
    std::string p = upper(c.logonPrefix);
    if (d.size() < p.size()) return false;
    // Both readings are followed at once, and the whole prefix must fit one of them. A mix of
    // ASCII and EBCDIC letters is no logon.
    bool ascii = true, ebcdic = true;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char ch = p[i];
        u8 b = d[i];
        if (std::toupper(b) != static_cast<u8>(ch)) ascii = false;
        if (ch >= 'A' && ch <= 'Z') {
            u8 e = static_cast<u8>(ebcdicUpper[ch - 'A']);
            // Lower case letters lie 0x40 below the upper case ones in EBCDIC, so either case
            // matches.
            if (b != e && b != static_cast<u8>(e - 0x40)) ebcdic = false;
        } else if (b != static_cast<u8>(ch)) {
            ebcdic = false;
        }
    }
    return ascii || ebcdic;
}

// The cases come from the LUA_MESSAGE_TYPES list, so a code added there gets its name here. An
// unlisted code gives null, which kindOf must handle.
const char* codeName(u8 code) {
    switch (code) {
#define DRAVIK_NAME_(name, value, text) case value: return text;
        LUA_MESSAGE_TYPES(DRAVIK_NAME_)
#undef DRAVIK_NAME_
    default: return nullptr;
    }
}

// The names returned are compared with the kinds in reject rules and with the literals in
// hostOnWrite, so a changed spelling must change there too.
std::string kindOf(Session& s, const LoggedWrite& w) {
    const Bytes& d = w.data;
    if ((w.info.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD) {
        if (isSscpFlow(w.info.flow)) {
            // Comes before the logon test, because an empty prefix would take an INITSELF for a
            // logon.
            if (d.size() >= 3 && d[0] == 0x01 && d[1] == 0x06 && d[2] == 0x81) return "INITSELF";
            // Once the session is bound, the same text is plain SSCP data and is echoed.
            if (!s.host.bound && isLogon(conf(s), d)) return "LOGON";
            return "SSCP_DATA";
        }
        return "LU_DATA";
    }
    if (const char* n = codeName(w.info.code)) return n;
    char buf[16];
    // Gives codes without a name a kind that a reject rule can still use: 0x05 becomes CODE_05.
    std::snprintf(buf, sizeof buf, "CODE_%02X", w.info.code);
    return buf;
}

// The number n counts for Data rules and is ignored for InSession ones. Several rules may fit the
// same event and run in the order they were written.
void fireAt(Session& s, AtRule::When when, u32 n) {
    for (const AtRule& a : conf(s).ats) {
        if (a.when != when || (when == AtRule::Data && a.n != n)) continue;
        // The timer may run long after this loop, so the command travels as a copy.
        std::string cmd = a.command;
        later(s, a.delay, [cmd](Session& x) { hostCommand(x, cmd); });
    }
}

// Echo of a received chain, asking for exception responses only unless the
// description says to copy the library's RH. The data goes back in RUs of
// the size the session's BIND lets the host send (on SSCP_NORM, the SSCP-LU
// session's 256), whatever pieces the library used; the first RU carries
// the bits of the library's first, the last those of its last.
void echoChain(Session& s, u8 flow, const std::vector<Ru>& chain) {
    if (chain.empty()) return;
    bool copy = conf(s).echoCopyRh;
    Bytes all;
    for (const Ru& r : chain) all.insert(all.end(), r.data.begin(), r.data.end());
    std::size_t max = flow == SSCP_NORM ? 256 : s.strict.bind.hostMaxRu;
    // A limit of 0 means none was set. Left at 0, n would stay 0 and the loop would not get ahead.
    if (max == 0) max = 0xFFFF;
    const Ru& first = chain.front();
    const Ru& last = chain.back();
    const u8 cat = static_cast<u8>(first.rh[0] & (LUA_RH0_RUCAT | LUA_RH0_FI));
    const u8 beginBits = LUA_RH2_BBI | LUA_RH2_EBI;
    const u8 endBits = LUA_RH2_CDI;
    const u8 everyBits = LUA_RH2_CSI | LUA_RH2_EDI | LUA_RH2_PDI;
    std::size_t at = 0;
    // The test stands at the end so that a chain without data is still echoed, as one empty RU.
    // 600 bytes with a limit of 256 go out as 256, 256 and 88, with the begin bit on the first and
    // the end bit on the last.
    do {
        std::size_t n = std::min(max, all.size() - at);
        bool bci = at == 0, eci = at + n == all.size();
        u8 rh[3];
        rh[0] = static_cast<u8>(cat | (bci ? LUA_RH0_BCI : 0) | (eci ? LUA_RH0_ECI : 0));
        // The last RU takes its response bits from the library's last, where a definite response
        // is asked for.
        const Ru& src = eci ? last : first;
        if (copy) {
            rh[1] = static_cast<u8>(src.rh[1] & ~(LUA_RH1_PI | LUA_RH1_QRI));
            // Only the last RU of a chain may ask for a definite response.
            if (!eci && (rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I))) rh[1] |= LUA_RH1_ERI;
        } else {
            rh[1] = u8(LUA_RH1_DR1I | LUA_RH1_ERI);
        }
        rh[2] = static_cast<u8>((first.rh[2] & everyBits) | (bci ? first.rh[2] & beginBits : 0) |
                                (eci ? last.rh[2] & endBits : 0));
        hostSend(s, flow, rh, Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)),
                 nullptr);
        at += n;
    } while (at < all.size());
}

}  // namespace

void hostSend(Session& s, u8 flow, const u8 rh[3], const Bytes& data, const u8* th) {
    Ru ru;
    std::memcpy(ru.rh, rh, 3);
    ru.data = data;
    bool request = !(rh[0] & LUA_RH0_RRI);
    if (th) {
        std::memcpy(ru.th, th, 6);
    } else {
        // A request takes the next number of its flow; a response without a header takes the
        // library's current one. A header passed in is used as it is and moves no counter.
        u16 seq = request ? ++s.hostSeq[flow] : s.libSeq[flow];
        stdTh(ru.th, flow, seq);
    }
    strictOnHostSend(s, flow, ru);
    if (request) {
        SentRequest r;
        r.seq = static_cast<u16>((ru.th[4] << 8) | ru.th[5]);
        r.code = messageTypeOf(ru, flow);
        // Kept for hostOnWrite, which needs the type of an UNBIND when the response arrives and
        // the RU is gone.
        r.extra = data.size() > 1 ? data[1] : 0;
        std::memcpy(r.rh, rh, 3);
        r.headLen = static_cast<u8>(std::min<std::size_t>(data.size(), 3));
        if (r.headLen) std::memcpy(r.head, data.data(), r.headLen);
        r.flow = flow;
        s.sent.push_back(r);
        // Enough to match a late response to an early RU of a long chain:
        // the oldest of the flow goes after 1024.
        if (++s.sentOn[flow] > 1024) {
            // The list holds all flows mixed, so the search is for the first entry of this flow.
            // sentOn must go down with each removal to match the list.
            for (auto it = s.sent.begin(); it != s.sent.end(); ++it)
                if (it->flow == flow) {
                    s.sent.erase(it);
                    --s.sentOn[flow];
                    break;
                }
        }
    }
    // Comes last because ru is moved away, and so that the request is on record before the library
    // can answer it.
    deliverToFlow(s, flow, std::move(ru));
}

// Type 0xFE carries the sense with it: 0x08010000 gives 32 FE 08 01 00 00.
void hostStrictUnbind(Session& s, u32 sense) {
    s.host.inSession = false;
    sendSc(s, {0x32, 0xFE, u8(sense >> 24), u8(sense >> 16), u8(sense >> 8), u8(sense)});
}

void hostRespond(Session& s, const LoggedWrite& w, u32 sense) {
    respond(s, w.info.flow, w.info.th, w.info.rh, w.data, sense);
}

void hostStart(Session& s) {
    Service& S = svc();
    s.host = HostState{};
    // The session holds on to this configuration; a description loaded later applies to sessions
    // started after it.
    s.host.conf = S.host->forLu(luKey(s.luname));
    // Copied because a REJECT command adds rules to the session, while the configuration is const
    // and shared. rejectsUsed has one counter per rule at the same index.
    s.host.rejects = s.host.conf->rejects;
    s.host.rejectsUsed.assign(s.host.rejects.size(), 0);
}

void hostOnInitDelivered(Session& s) {
    if (!svc().standardHost) return;
    const HostConfig& c = conf(s);
    // With No neither branch applies, and the BIND waits for a logon, an INITSELF or a command.
    if (c.bindAfterInit == BindAfterInit::Yes) {
        later(s, c.delayBind, [](Session& x) { if (!x.host.bindSent) sendBind(x); });
    } else if (c.bindAfterInit == BindAfterInit::Auto) {
        // A session that will send an INITSELF or logon does so right after
        // RUI_INIT; one that stays silent waits for the BIND.
        addTimer(s, c.initWait + c.delayBind, [](Session& x) {
            // The state is read when the timer fires, not when it is set. With a wait of 250 ms, a
            // logon after 100 ms has set sscpSeen, and this does nothing.
            if (svc().standardHost && !x.host.sscpSeen && !x.host.bindSent) sendBind(x);
        });
    }
}

void hostOnWrite(Session& s, const LoggedWrite& w) {
    const HostConfig& c = conf(s);
    HostState& h = s.host;
    u8 flow = w.info.flow;
    if (w.info.is_response) {
        // Positive responses move the session on; a negative one changes no state here.
        if (w.info.negative || w.info.code == 0) return;
        u8 extra = 0;
        u16 seq = static_cast<u16>((w.info.th[4] << 8) | w.info.th[5]);
        if (const SentRequest* r = s.sentRequest(flow, seq)) extra = r->extra;
        switch (w.info.code) {
        case LUA_MESSAGE_TYPE_BIND:
            h.bound = true;
            if (c.stsn) later(s, c.delayStsn, sendStsn);
            else later(s, c.delaySdt, [](Session& x) { sendSc(x, {0xA0}); });
            break;
        case LUA_MESSAGE_TYPE_STSN:
            later(s, c.delaySdt, [](Session& x) { sendSc(x, {0xA0}); });
            break;
        case LUA_MESSAGE_TYPE_SDT:
            h.inSession = true;
            // A CLEAR followed by SDT brings a second SDT response, but the InSession commands run
            // once per session.
            if (!h.firedInSession) {
                h.firedInSession = true;
                fireAt(s, AtRule::InSession, 0);
            }
            break;
        case LUA_MESSAGE_TYPE_CLEAR:
            if (h.afterClear == LUA_MESSAGE_TYPE_UNBIND)
                later(s, c.delayUnbind, [](Session& x) { sendUnbind(x, 1); });
            else if (h.afterClear == LUA_MESSAGE_TYPE_SDT)
                later(s, c.delaySdt, [](Session& x) { sendSc(x, {0xA0}); });
            h.afterClear = 0;
            break;
        case LUA_MESSAGE_TYPE_UNBIND:
            h.bound = false;
            // Lets a later logon or INITSELF bring a new BIND.
            h.bindSent = false;
            if (extra == 2) later(s, c.delayBind, sendBind);
            break;
        default:
            break;
        }
        return;
    }

    std::string kind = kindOf(s, w);
    // Also set when the request is refused below, so it holds back the automatic BIND in either
    // case.
    if (isSscpFlow(flow)) h.sscpSeen = true;
    bool lu = kind == "LU_DATA";
    if (lu && (w.info.rh[0] & LUA_RH0_BCI)) {
        h.chain.clear();
        h.chainRejected = false;
    }
    if (lu && h.chainRejected) {
        // The rest of a refused chain is dropped without answers.
        if (w.info.rh[0] & LUA_RH0_ECI) h.chainRejected = false;
        return;
    }
    // The first rule that fits and isn't used up answers, and the request goes no further. With a
    // count of 2 the third request falls through to the rules behind it.
    for (std::size_t i = 0; i < h.rejects.size(); ++i) {
        const RejectRule& r = h.rejects[i];
        if (r.kind != kind && r.kind != "ANY") continue;
        if (r.count && h.rejectsUsed[i] >= r.count) continue;
        ++h.rejectsUsed[i];
        u32 sense = r.sense;
        u8 th[6], rh[3];
        std::memcpy(th, w.info.th, 6);
        std::memcpy(rh, w.info.rh, 3);
        // The response may be sent from a timer, so header and data are copied for it.
        Bytes data = w.data;
        later(s, c.delayRsp, [=](Session& x) { respond(x, flow, th, rh, data, sense); });
        if (lu) {
            // If the refused RU isn't the last of its chain, the RUs still to come are dropped. A
            // chain of one RU leaves nothing to drop.
            h.chainRejected = !(w.info.rh[0] & LUA_RH0_ECI);
            h.chain.clear();
        }
        return;
    }
    if (wantsResponse(w.info.rh)) {
        u8 th[6], rh[3];
        std::memcpy(th, w.info.th, 6);
        std::memcpy(rh, w.info.rh, 3);
        Bytes data = w.data;
        later(s, c.delayRsp, [=](Session& x) { respond(x, flow, th, rh, data, 0); });
    }
    // Added to the delays below so that the reaction doesn't overtake the response: with 20 ms for
    // the response and 30 for the echo, they go out after 20 and 50 ms.
    u32 after = c.delayRsp;
    if (kind == "INITSELF" || kind == "LOGON") {
        if (!h.bindSent) {
            h.bindSent = true;   // one BIND, also when the library asks again
            later(s, after + c.delayBind, [](Session& x) { sendBind(x); });
        }
    } else if (kind == "SSCP_DATA") {
        // Echoed as a whole chain too, once its last RU is in.
        if (w.info.rh[0] & LUA_RH0_BCI) h.sscpChain.clear();
        Ru r;
        std::memcpy(r.rh, w.info.rh, 3);
        r.data = w.data;
        h.sscpChain.push_back(std::move(r));
        if (w.info.rh[0] & LUA_RH0_ECI) {
            std::vector<Ru> chain;
            chain.swap(h.sscpChain);
            if (c.echo) later(s, after + c.delayEcho, [chain](Session& x) { echoChain(x, SSCP_NORM, chain); });
        }
    } else if (lu) {
        Ru r;
        std::memcpy(r.th, w.info.th, 6);
        std::memcpy(r.rh, w.info.rh, 3);
        r.data = w.data;
        h.chain.push_back(std::move(r));
        if (w.info.rh[0] & LUA_RH0_ECI) {
            std::vector<Ru> chain;
            chain.swap(h.chain);
            // Counts complete chains even when the echo is off, so Data commands work without it.
            u32 n = ++h.chainsEchoed;
            if (c.echo) later(s, after + c.delayEcho, [chain](Session& x) { echoChain(x, LU_NORM, chain); });
            // The command's delay runs from now and not from the echo. To come after an echo, it
            // must be longer than the response and echo delays together.
            fireAt(s, AtRule::Data, n);
        }
    } else if (kind == "RSHUTD" || kind == "SHUTC") {
        // The CLEAR notes UNBIND as its next step, so the session ends when the library has
        // answered it.
        later(s, after + c.delayClear, [](Session& x) { sendClear(x, LUA_MESSAGE_TYPE_UNBIND); });
    }
}

int hostCommand(Session& s, const std::string& command) {
    // Nothing has been sent or changed when a bad command is turned away. The branches below rely
    // on this check and don't repeat it.
    if (!validCommand(command)) return DRAVIK_E_SYNTAX;
    std::istringstream in(command);
    std::string k, arg;
    in >> k;
    k = upper(k);
    in >> arg;
    if (k == "SHUTD") {
        hostSend(s, LU_EXP, kDfcRh, {0xC0}, nullptr);
    } else if (k == "SDT") {
        sendSc(s, {0xA0});
    } else if (k == "BIND") {
        sendBind(s);
    } else if (k == "CLEAR") {
        sendClear(s, upper(arg) == "SDT" ? u8(LUA_MESSAGE_TYPE_SDT) : u8(0));
    } else if (k == "UNBIND") {
        sendUnbind(s, arg == "2" ? 2 : 1);
    } else if (k == "REJECT") {
        RejectRule r;
        // The result needs no test, since validCommand has parsed the same words.
        parseReject(splitWords(command), r);
        // Both lists grow together to keep their indexes in step. The new rule stands last, so an
        // older one for the same kind is used first.
        s.host.rejects.push_back(r);
        s.host.rejectsUsed.push_back(0);
    } else if (k == "DATA" || k == "SSCP") {
        std::size_t at = command.find_first_not_of(" \t", command.find_first_of(" \t"));
        // Taken from the command itself and not from its words, so blanks inside the text survive:
        // "DATA a  b" sends a, two blanks and b.
        std::string text = command.substr(at);
        const u8 rh[3] = {LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I | LUA_RH1_ERI, 0};
        hostSend(s, k == "DATA" ? u8(LU_NORM) : u8(SSCP_NORM), rh, Bytes(text.begin(), text.end()), nullptr);
    }
    return DRAVIK_OK;
}

}  // namespace dravik
