/*
 * Turns text lines into Command records, one at a time through parseCommand or a whole script
 * through parseScript. A line is first cut into Words, which keeps the words and their places in
 * it. The first word then picks the parser: open, send and receive have their own, the shorter
 * commands are settled in parseCommand itself. Failure travels up as false with the reason in err,
 * and a Command is worth using only after true. parseScript adds line numbers and the rule on
 * where expect may stand.
 */
#include "script.h"

#include <cerrno>
#include <cstring>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <korvan/luarec.h>

#include "codes.h"

namespace slitalk {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits on blanks; remember where each word starts so that a command can
// take "the rest of the line" as text with its spacing intact.
struct Words {
    std::vector<std::string> w;
    // Parallel to w: at[k] is the offset in line where w[k] starts, so a word removed from one
    // must leave the other too.
    std::vector<size_t> at;
    std::string line;
    explicit Words(const std::string& l) : line(l) {
        size_t i = 0;
        while (i < l.size()) {
            while (i < l.size() && std::isspace(static_cast<unsigned char>(l[i]))) ++i;
            if (i >= l.size()) break;
            size_t s = i;
            while (i < l.size() && !std::isspace(static_cast<unsigned char>(l[i]))) ++i;
            w.push_back(l.substr(s, i - s));
            at.push_back(s);
        }
    }
    std::string rest(size_t k) const { return k < w.size() ? line.substr(at[k]) : std::string(); }
    std::string hexRest(size_t k) const {
        std::string s;
        for (size_t i = k; i < w.size(); ++i) s += w[i];
        return s;
    }
};

// Base 0 lets strtoul read "0x10" as 16 and "010" as 8. A leading '-' is refused because strtoul
// would wrap it to a large positive value. A number too big for unsigned long comes back as the
// maximum, which fails the test against the limits used here.
bool number(const std::string& s, uint32_t max, uint32_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (*end != '\0' || s[0] == '-' || v > max) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool flowWord(const std::string& w, uint8_t& bits) {
    std::string l = lower(w);
    if (l == "lu") bits |= LUA_FLOW_LU_NORM;
    else if (l == "lu_exp") bits |= LUA_FLOW_LU_EXP;
    else if (l == "sscp") bits |= LUA_FLOW_SSCP_NORM;
    else if (l == "sscp_exp") bits |= LUA_FLOW_SSCP_EXP;
    else if (l == "all") bits |= LUA_FLOW_MASK;
    else return false;
    return true;
}

// False is not an error in itself: parseSend stops at the first word that is no indicator and lets
// payload read it as the data kind.
bool rhWord(const std::string& w, uint8_t rh[3]) {
    std::string l = lower(w);
    if (l == "dr1") rh[1] |= LUA_RH1_DR1I;
    else if (l == "dr2") rh[1] |= LUA_RH1_DR2I;
    else if (l == "eri") rh[1] |= LUA_RH1_ERI;
    else if (l == "cd") rh[2] |= LUA_RH2_CDI;
    else if (l == "bb") rh[2] |= LUA_RH2_BBI;
    else if (l == "eb") rh[2] |= LUA_RH2_EBI;
    else return false;
    return true;
}

Bytes textBytes(const std::string& s, const ParseOptions& opt) {
    return opt.ebcdic ? toEbcdic(s) : Bytes(s.begin(), s.end());
}

// The payload forms shared by "open" and "send": text, hex, file, fill.
bool payload(const Words& w, size_t k, const ParseOptions& opt, Bytes& out, std::string& err) {
    if (k >= w.w.size()) { err = "data missing (text, hex, file or fill)"; return false; }
    std::string kind = lower(w.w[k]);
    if (kind == "text") {
        out = textBytes(w.rest(k + 1), opt);
    } else if (kind == "hex") {
        if (!parseHex(w.hexRest(k + 1), out)) { err = "bad hex data"; return false; }
    } else if (kind == "file") {
        if (k + 2 != w.w.size()) { err = "file wants one path"; return false; }
        // Opening a stream is not bound to set errno, so it is cleared first and ENOENT stands in
        // if it is still zero.
        errno = 0;
        std::ifstream f(w.w[k + 1], std::ios::binary);
        if (!f) {
            err = "file " + w.w[k + 1] + ": cannot read it: " + std::strerror(errno ? errno : ENOENT);
            return false;
        }
        out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else if (kind == "fill") {
        uint32_t n = 0;
        if (k + 1 >= w.w.size() || !number(w.w[k + 1], 0xFFFF, n)) { err = "fill wants a length up to 65535"; return false; }
        // A given pattern runs to the end of the line, blanks included, and starts at an existing
        // word, so it is never empty and the loop below ends. "fill 5 abc" grows to "abcabc" and
        // is cut to "abcab".
        std::string pattern = k + 2 < w.w.size() ? w.rest(k + 2) : "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string s;
        while (s.size() < n) s += pattern;
        s.resize(n);
        out = textBytes(s, opt);
    } else {
        err = "unknown data kind '" + w.w[k] + "' (text, hex, file or fill)";
        return false;
    }
    if (out.size() > 0xFFFF) { err = "data longer than 65535 bytes"; return false; }
    return true;
}

bool parseOpen(const Words& w, const ParseOptions& opt, Command& c, std::string& err) {
    if (w.w.size() < 3) { err = "usage: open LU [retry SEC] initself HEX | logon TEXT | bind | sscp"; return false; }
    c.lu = w.w[1];
    if (c.lu.size() > 8) { err = "LU name longer than 8 characters"; return false; }
    size_t k = 2;
    if (lower(w.w[k]) == "retry") {
        uint32_t s = 0;
        if (k + 1 >= w.w.size() || !number(w.w[k + 1], 0xFFFF, s)) { err = "retry wants seconds"; return false; }
        c.retry = static_cast<uint16_t>(s);
        // Steps over the pair and may land past the end: "open LU1 retry 5" has four words and k
        // becomes 4, which the next check catches.
        k += 2;
    }
    if (k >= w.w.size()) { err = "init type missing (initself, logon, bind, sscp)"; return false; }
    std::string kind = lower(w.w[k]);
    if (kind == "initself") {
        c.initType = LUA_INIT_TYPE_SEC_IS;
        if (!parseHex(w.hexRest(k + 1), c.data) || c.data.empty()) { err = "initself wants the RU in hex"; return false; }
    } else if (kind == "logon") {
        c.initType = LUA_INIT_TYPE_SEC_LOG;
        c.data = textBytes(w.rest(k + 1), opt);
        if (c.data.empty()) { err = "logon wants the message text"; return false; }
    } else if (kind == "bind" || kind == "sscp") {
        c.initType = kind == "bind" ? LUA_INIT_TYPE_PRIM : LUA_INIT_TYPE_PRIM_SSCP;
        if (k + 1 != w.w.size()) { err = kind + " takes no data"; return false; }
    } else {
        err = "unknown init type '" + w.w[k] + "' (initself, logon, bind, sscp)";
        return false;
    }
    return true;
}

// Tries three shapes in turn: "rsp", the name of a command, then data. For data, k moves over an
// optional flow word and the indicators: in "send sscp dr1 text HI" it goes from 1 to 3, where
// payload finds "text" and takes "HI" from word 4.
bool parseSend(const Words& w, const ParseOptions& opt, Command& c, std::string& err) {
    if (w.w.size() < 2) { err = "usage: send [lu|sscp] [dr1 dr2 eri cd bb eb] text|hex|file|fill ... | send COMMAND [hex]"; return false; }
    size_t k = 1;
    std::string first = lower(w.w[1]);
    if (first == "rsp") {
        if (w.w.size() != 2) { err = "rsp takes nothing more"; return false; }
        c.messageType = LUA_MESSAGE_TYPE_RSP;
        c.rspToLast = true;
        return true;
    }
    int type = messageTypeByName(w.w[1]);
    if (isCommandType(type)) {
        // A command by name; its optional data (LUSTAT's status) in hex.
        c.messageType = static_cast<uint8_t>(type);
        if (w.w.size() > 2 && !parseHex(w.hexRest(2), c.data)) { err = "bad hex data"; return false; }
        return true;
    }
    c.messageType = LUA_MESSAGE_TYPE_LU_DATA;
    if (first == "lu") {
        ++k;
    } else if (first == "sscp") {
        c.messageType = LUA_MESSAGE_TYPE_SSCP_DATA;
        ++k;
    }
    while (k < w.w.size() && rhWord(w.w[k], c.rh)) ++k;
    return payload(w, k, opt, c.data, err);
}

bool parseReceive(const Words& w, Command& c, std::string& err) {
    for (size_t k = 1; k < w.w.size(); ++k) {
        std::string l = lower(w.w[k]);
        uint32_t n = 0;
        if (flowWord(l, c.flows)) continue;
        if (l == "nowait") { c.nowait = true; continue; }
        if (l == "max" && k + 1 < w.w.size() && number(w.w[k + 1], 0xFFFF, n)) {
            c.max = static_cast<uint16_t>(n);
            ++k;
            continue;
        }
        err = "receive: unknown word '" + w.w[k] + "' (lu lu_exp sscp sscp_exp all nowait max N)";
        return false;
    }
    // Filled in after the loop because a flow word may come anywhere; "receive nowait" ends up
    // with the LU normal flow.
    if (c.flows == 0) c.flows = LUA_FLOW_LU_NORM;
    return true;
}

}  // namespace

const char* verbName(Op op) {
    switch (op) {
    case Op::Open: return "SLI_OPEN";
    case Op::Send: return "SLI_SEND";
    case Op::Receive: return "SLI_RECEIVE";
    case Op::Bid: return "SLI_BID";
    case Op::Purge: return "SLI_PURGE";
    case Op::Close: return "SLI_CLOSE";
    default: return "-";
    }
}

bool parseCommand(const std::string& rawLine, const ParseOptions& opt, Command& c, bool* empty, std::string& err) {
    std::string line = rawLine;
    // A line ending in CR LF can arrive with the CR still on. Words would drop it as a blank, but
    // rest() would carry it into text data.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    c = Command();
    *empty = false;
    Words w(line);
    if (w.w.empty() || w.w[0][0] == '#') {
        *empty = true;
        return true;
    }
    // The mark counts only as a word of its own at the end, so "text A&" keeps its '&' as data.
    if (w.w.back() == "&") {
        c.async = true;
        w.w.pop_back();
        w.at.pop_back();
        // rest() slices w.line, so the mark has to go from there as well as from the words, or it
        // would end up in text data. The offsets in at stay valid because only the tail is cut.
        line = line.substr(0, line.rfind('&'));
        w.line = line;
        if (w.w.empty()) { err = "'&' alone"; return false; }
    }
    std::string verb = lower(w.w[0]);
    if (verb == "open") {
        c.op = Op::Open;
        return parseOpen(w, opt, c, err);
    }
    if (verb == "send") {
        c.op = Op::Send;
        return parseSend(w, opt, c, err);
    }
    if (verb == "receive") {
        c.op = Op::Receive;
        return parseReceive(w, c, err);
    }
    bool bare = w.w.size() == 1;
    if (verb == "bid" && bare) { c.op = Op::Bid; return true; }
    if (verb == "purge" && bare) { c.op = Op::Purge; return true; }
    if (verb == "close" && (bare || (w.w.size() == 2 && lower(w.w[1]) == "abend"))) {
        c.op = Op::Close;
        c.abend = !bare;
        return true;
    }
    if (verb == "wait" && w.w.size() <= 2 && !c.async) {
        c.op = Op::Wait;
        uint32_t ms = 0;
        if (!bare && !number(w.w[1], 0x7FFFFFFF, ms)) { err = "wait wants milliseconds"; return false; }
        c.waitMs = ms;
        return true;
    }
    if (verb == "expect" && !bare && !c.async) {
        c.op = Op::Expect;
        for (size_t k = 1; k < w.w.size(); ++k) {
            bool prim = false;
            uint32_t v = 0;
            // The lookup only proves that the name exists: its results are dropped and the word is
            // stored as typed. "ok" passes without a lookup.
            if (lower(w.w[k]) != "ok" && !codeByName(w.w[k], &prim, &v)) {
                err = "expect: unknown code name '" + w.w[k] + "'";
                return false;
            }
            c.expect.push_back(w.w[k]);
        }
        return true;
    }
    err = "unknown command '" + w.w[0] + "' (open send receive bid purge close wait expect)";
    return false;
}

// Stops at the first bad line. out then holds the commands before it, so the caller must go by the
// result and not by out.
bool parseScript(const std::string& text, const ParseOptions& opt, std::vector<Command>& out, std::string& err) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    out.clear();
    while (std::getline(in, line)) {
        ++n;
        Command c;
        bool empty = false;
        std::string why;
        if (!parseCommand(line, opt, c, &empty, why)) {
            err = "line " + std::to_string(n) + ": " + why;
            return false;
        }
        if (empty) continue;
        // out.back() is the previous command, since blank and comment lines are not stored and may
        // stand in between. A wait, a verb marked '&' and another expect are refused there, though
        // one expect may list several names.
        if (c.op == Op::Expect && (out.empty() || out.back().op == Op::Expect || out.back().op == Op::Wait ||
                                   out.back().async)) {
            err = "line " + std::to_string(n) + ": expect must follow a verb that is waited for";
            return false;
        }
        c.line = n;
        out.push_back(std::move(c));
    }
    return true;
}

}  // namespace slitalk
