// Parsing of host descriptions and building of the BIND image.
#include "dravik/hostconf.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace dravik {

namespace {

// Turns the text of a host description into settings, and builds the BIND bytes from those
// settings. parseHostDescription reads the text line by line, keeps a pointer to the configuration
// that the current section fills, and hands each setting to parseLine, which answers yes or no.
// After a refusal explainLine walks the same words again to find the message. A section for one LU
// begins as a copy of the global settings as they stand at that point, so the order of lines
// matters. The caller's description is replaced once the whole text has parsed. parseReject and
// validCommand also serve commands given while a session runs.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Base 0 lets the spelling choose the number system: 16 is decimal, 0x10 is hex and 010 is octal,
// that is 8. A refused word leaves out as it was.
bool parseUnsigned(const std::string& w, std::uint32_t& out) {
    if (w.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(w.c_str(), &end, 0);
    // strtoul stops at the first character it can't use, so *end finds trailing text as in 12ms.
    // It would also wrap a negative number into a large positive one, hence the test for the minus
    // sign. The upper limit matters where unsigned long has 64 bits and errno stays 0.
    if (errno != 0 || *end != '\0' || w[0] == '-' || v > 0xFFFFFFFFul) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Writes out for a known word and leaves it alone otherwise, so a refused word doesn't change the
// setting.
bool parseOnOff(const std::string& w, bool& out) {
    std::string u = upper(w);
    if (u == "ON" || u == "YES" || u == "1") { out = true; return true; }
    if (u == "OFF" || u == "NO" || u == "0") { out = false; return true; }
    return false;
}

// "256" (bytes) or "0x85" (the BIND byte as it is).
bool parseRuSize(const std::string& w, std::uint8_t& out) {
    std::uint32_t v = 0;
    if (!parseUnsigned(w, v)) return false;
    // The 0x spelling skips the encoding: 0x85 is stored as it stands, while 256 goes through
    // encodeRuSize and comes out as the same 0x85. 0x100 doesn't fit the byte and is refused.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        if (v > 0xFF) return false;
        out = static_cast<std::uint8_t>(v);
        return true;
    }
    // Zero needs its own case, because no mantissa from 1 up gives it and encodeRuSize would
    // answer -1.
    if (v == 0) { out = 0; return true; }
    int b = encodeRuSize(v);
    if (b < 0) return false;
    out = static_cast<std::uint8_t>(b);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex bytes, spaces between them optional.
bool parseHex(const std::vector<std::string>& ws, std::size_t from, std::vector<std::uint8_t>& out) {
    std::string all;
    // Joining the words first lets a byte be split between them: "3 101" reads as 31 01. The count
    // of digits is therefore checked on the joined text and not word by word.
    for (std::size_t i = from; i < ws.size(); ++i) all += ws[i];
    if (all.empty() || all.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < all.size(); i += 2) {
        int h = hexDigit(all[i]), l = hexDigit(all[i + 1]);
        // A bad digit leaves the bytes read so far in out, so a caller must not use out after
        // false.
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<std::uint8_t>(h * 16 + l));
    }
    return true;
}

// Brings a name into the form of the perLu keys: upper case, cut to 8 characters and filled with
// blanks, so lu1 becomes LU1 and five blanks. A lookup with another form misses the section.
std::string luKeyOf(const std::string& name) {
    std::string k = upper(name).substr(0, 8);
    k.resize(8, ' ');
    return k;
}

}  // namespace

// "REJECT KIND SENSE [COUNT|ALWAYS]", SENSE as 8 hex digits or 4 + 4.
bool parseReject(const std::vector<std::string>& w, RejectRule& r) {
    // w[0] is the command word itself and isn't looked at, so the caller must have checked it.
    // After false the rule may be half filled.
    if (w.size() < 3 || w.size() > 5) return false;
    r.kind = upper(w[1]);
    std::string sense = w[2];
    std::size_t next = 3;
    // Two words of four characters make one sense code, so 0801 0000 equals 08010000. next then
    // points at the optional count: word 4 for the split form, word 3 for the joined one.
    if (sense.size() == 4 && w.size() > 3 && w[3].size() == 4) {
        sense += w[3];
        next = 4;
    }
    std::vector<std::uint8_t> b;
    if (sense.size() != 8 || !parseHex({sense}, 0, b)) return false;
    // The first byte is the most significant: 08 01 00 00 becomes 0x08010000.
    r.sense = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    r.count = 1;
    if (next < w.size()) {
        if (next + 1 != w.size()) return false;
        // ALWAYS is stored as count 0, which hostOnWrite reads as a rule that is never used up. A
        // plain 0 has the same effect.
        if (upper(w[next]) == "ALWAYS") r.count = 0;
        else if (!parseUnsigned(w[next], r.count)) return false;
    }
    return true;
}

// Lets hostCommand cut a REJECT command into the same words that validCommand checked.
std::vector<std::string> splitWords(const std::string& line) { return words(line); }

namespace {

// Expects at least one word. A known key with the wrong number of words passes its test by and
// ends at the last return false. Some settings are written before the line proves bad, which does
// no harm because parseHostDescription drops its whole working copy on false. A new key also needs
// a branch in explainLine to get a fitting message.
bool parseLine(const std::vector<std::string>& w, HostConfig& c, HostDescription& d, bool inSection) {
    std::string key = upper(w[0]);
    std::uint32_t n = 0;
    // This and LATENCY go into the description and not into a configuration, so they can't differ
    // per LU and are refused inside a section.
    if (key == "STANDARD" && w.size() == 2 && !inSection) return parseOnOff(w[1], d.standard);
    if (key == "LATENCY" && w.size() == 2 && !inSection) return parseUnsigned(w[1], d.latency) && d.latency <= 1000;
    if (key == "BIND_AFTER_INIT" && w.size() == 2) {
        std::string v = upper(w[1]);
        if (v == "AUTO") c.bindAfterInit = BindAfterInit::Auto;
        else if (v == "YES") c.bindAfterInit = BindAfterInit::Yes;
        else if (v == "NO") c.bindAfterInit = BindAfterInit::No;
        else return false;
        return true;
    }
    if (key == "STRICT" && w.size() == 2) {
        std::string v = upper(w[1]);
        // UNBIND is tried first, since parseOnOff would refuse it.
        if (v == "UNBIND") { c.strict = Strict::Unbind; return true; }
        bool on = true;
        if (!parseOnOff(w[1], on)) return false;
        c.strict = on ? Strict::On : Strict::Off;
        return true;
    }
    if (key == "INIT_WAIT" && w.size() == 2) return parseUnsigned(w[1], c.initWait);
    if (key == "LOGON_PREFIX" && w.size() >= 2) {
        c.logonPrefix = w[1];
        // The word any alone stores an empty prefix, which isLogon takes as a match for all data.
        if (upper(w[1]) == "ANY" && w.size() == 2) c.logonPrefix.clear();
        return true;
    }
    // The key plus pairs gives an odd number of words: bind fm 3 ts 3 has five. Fields not named
    // on the line keep their earlier values.
    if (key == "BIND" && w.size() >= 3 && w.size() % 2 == 1) {
        for (std::size_t i = 1; i + 1 < w.size(); i += 2) {
            std::string f = upper(w[i]);
            if (f == "FM" || f == "TS") {
                if (!parseUnsigned(w[i + 1], n) || n > 0xFF) return false;
                (f == "FM" ? c.fm : c.ts) = static_cast<std::uint8_t>(n);
            } else if (f == "SEND") {
                if (!parseRuSize(w[i + 1], c.sendRu)) return false;
            } else if (f == "RECV") {
                if (!parseRuSize(w[i + 1], c.recvRu)) return false;
            } else if (f == "NEGOTIABLE") {
                if (!parseOnOff(w[i + 1], c.negotiable)) return false;
            } else if (f == "MODE") {
                // The numbers go into the top two bits of BIND byte 7, so FF as 2 becomes 0x80
                // there.
                std::string m = upper(w[i + 1]);
                if (m == "FDX") c.sendMode = 0;
                else if (m == "CONTENTION") c.sendMode = 1;
                else if (m == "FF") c.sendMode = 2;
                else return false;
            } else if (f == "BRACKETS") {
                if (!parseOnOff(w[i + 1], c.brackets)) return false;
            } else if (f == "FIRST") {
                std::string m = upper(w[i + 1]);
                if (m == "LU") c.luSendsFirst = true;
                else if (m == "HOST") c.luSendsFirst = false;
                else return false;
            } else {
                return false;
            }
        }
        // buildBind prefers an image to the fields, so an image from an earlier line, or one
        // copied from the global settings, would hide what this line sets.
        c.bindImage.clear();
        return true;
    }
    if (key == "BIND_IMAGE" && w.size() >= 2) {
        if (!parseHex(w, 1, c.bindImage)) return false;
        // With 12 bytes the image reaches at least to the two RU size bytes, 10 and 11, and its
        // first byte must be the BIND code.
        return c.bindImage.size() >= 12 && c.bindImage.size() <= 256 && c.bindImage[0] == 0x31;
    }
    if (key == "STSN" && (w.size() == 2 || w.size() == 3)) {
        if (!parseOnOff(w[1], c.stsn)) return false;
        // Without a third word the action byte keeps its earlier value, 0x50 by default.
        if (w.size() == 3) {
            if (!parseUnsigned(w[2], n) || n > 0xFF) return false;
            c.stsnAction = static_cast<std::uint8_t>(n);
        }
        return true;
    }
    if (key == "DELAY" && (w.size() == 2 || w.size() == 3)) {
        // The number is the last word in both forms: delay 50 sets all seven delays, delay bind
        // 100 just one.
        if (!parseUnsigned(w.back(), n)) return false;
        // This list and names below run in parallel. A new step must stand at the same place in
        // both, and the bound of 7 in the search must grow with them.
        std::uint32_t* all[] = {&c.delayRsp, &c.delayBind, &c.delayStsn, &c.delaySdt,
                                &c.delayEcho, &c.delayClear, &c.delayUnbind};
        if (w.size() == 2) {
            for (auto* p : all) *p = n;
            return true;
        }
        static const char* names[] = {"RSP", "BIND", "STSN", "SDT", "ECHO", "CLEAR", "UNBIND"};
        std::string what = upper(w[1]);
        for (int i = 0; i < 7; ++i)
            if (what == names[i]) { *all[i] = n; return true; }
        return false;
    }
    if (key == "ECHO" && w.size() == 2) {
        if (upper(w[1]) == "COPY_RH") { c.echo = true; c.echoCopyRh = true; return true; }
        // A plain on or off also ends the copying that an earlier copy_rh line switched on.
        c.echoCopyRh = false;
        return parseOnOff(w[1], c.echo);
    }
    if (key == "REJECT") {
        RejectRule r;
        if (!parseReject(w, r)) return false;
        // Rules are kept in the order written, and hostOnWrite takes the first that fits. Rules a
        // section copied from the global settings thus stand ahead of its own.
        c.rejects.push_back(r);
        return true;
    }
    if (key == "AT" && w.size() >= 3) {
        AtRule a;
        std::size_t i = 1;
        std::string when = upper(w[i++]);
        if (when == "INSESSION") {
            a.when = AtRule::InSession;
        } else if (when == "DATA") {
            a.when = AtRule::Data;
            // The chain number follows DATA directly. Zero is refused because hostOnWrite counts
            // from 1, so such a rule could never fire.
            if (i >= w.size() || !parseUnsigned(w[i++], a.n) || a.n == 0) return false;
        } else {
            return false;
        }
        // The plus sign tells a delay from the start of the command. In "at data 3 +200 SHUTD" the
        // number is 3, the delay 200 and the command SHUTD.
        if (i < w.size() && w[i][0] == '+') {
            if (!parseUnsigned(w[i].substr(1), a.delay)) return false;
            ++i;
        }
        // The command is put together again with single blanks, so runs of blanks inside a DATA
        // text shrink to one.
        for (; i < w.size(); ++i) a.command += (a.command.empty() ? "" : " ") + w[i];
        // A missing command is refused here too, since validCommand says no to empty text. The
        // check belongs here because fireAt ignores the result when the command runs later.
        if (!validCommand(a.command)) return false;
        c.ats.push_back(a);
        return true;
    }
    return false;
}


// Why a line parseLine refused is wrong: the word at fault and what was
// expected in its place. Kept apart from parseLine, which only says yes or
// no; "not understood" stays the answer for what this does not know.
std::string quoted(const std::string& w) { return "'" + w + "'"; }

// Repeats the tests of parseRuSize in the same order, so each message is reached just when the
// matching test there has failed.
std::string explainRuSize(const std::string& w) {
    std::uint32_t v = 0;
    if (!parseUnsigned(w, v))
        return quoted(w) + " is not a BIND RU size: a number of bytes (256, 1024) or the BIND byte (0x85)";
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X'))
        return w + " is not a BIND RU size byte: 0x00 to 0xFF";
    return w + " is not a BIND RU size: sizes are m x 2^e, e.g. 256, 384, 512";
}

// Must be given a line that parseLine has just refused. Many branches end without a test, because
// what remains after the earlier ones is the fault. The conditions therefore have to follow those
// of parseLine when either changes.
std::string explainLine(const std::vector<std::string>& w, bool inSection) {
    const std::string key = upper(w[0]);
    const std::size_t n = w.size();
    std::uint32_t v = 0;
    bool b = false;
    auto onOff = [&](const std::string& x) { return quoted(x) + " is not on or off"; };
    auto ms = [&](const std::string& x) { return quoted(x) + " is not a number of milliseconds"; };
    if (key == "STANDARD" || key == "LATENCY") {
        // Tested before the number of words, since inside a section no form of the line would be
        // accepted.
        if (inSection) return w[0] + " applies to the whole host: put it before the first [lu NAME] section";
        if (n != 2) return w[0] + (key == "STANDARD" ? " wants one word: on or off" : " wants one number: 0 to 1000 ms");
        if (key == "STANDARD") return onOff(w[1]);
        return quoted(w[1]) + " is not a latency: 0 to 1000 ms";
    }
    if (key == "BIND_AFTER_INIT") {
        if (n != 2) return "bind_after_init wants one word: auto, yes or no";
        return quoted(w[1]) + " is not auto, yes or no";
    }
    if (key == "INIT_WAIT") return n != 2 ? "init_wait wants one number of milliseconds" : ms(w[1]);
    if (key == "LOGON_PREFIX") return "logon_prefix wants a text or any";
    if (key == "BIND") {
        if (n < 3 || n % 2 == 0) return "bind wants pairs: fm N, ts N, send SIZE, recv SIZE, negotiable yes|no, mode fdx|ff|contention, brackets yes|no, first lu|host";
        // Goes through the pairs in parseLine's order, so the message names the first wrong word
        // of the line.
        for (std::size_t i = 1; i + 1 < n; i += 2) {
            const std::string f = upper(w[i]);
            const std::string& x = w[i + 1];
            if (f == "FM" || f == "TS") {
                if (!parseUnsigned(x, v) || v > 0xFF) return quoted(x) + " is not a profile number: 0 to 255";
            } else if (f == "SEND" || f == "RECV") {
                std::uint8_t byte = 0;
                if (!parseRuSize(x, byte)) return explainRuSize(x);
            } else if (f == "NEGOTIABLE" || f == "BRACKETS") {
                if (!parseOnOff(x, b)) return quoted(x) + " is not yes or no";
            } else if (f == "MODE") {
                const std::string m = upper(x);
                if (m != "FDX" && m != "CONTENTION" && m != "FF") return quoted(x) + " is not a mode: fdx, ff or contention";
            } else if (f == "FIRST") {
                const std::string m = upper(x);
                if (m != "LU" && m != "HOST") return quoted(x) + " is not lu or host";
            } else {
                return quoted(w[i]) + " is not a bind field: fm, ts, send, recv or negotiable";
            }
        }
    }
    if (key == "BIND_IMAGE") return "bind_image wants the whole BIND: 12 to 256 hex bytes starting 31";
    if (key == "STSN") {
        if (n != 2 && n != 3) return "stsn wants on or off and an optional action byte";
        if (!parseOnOff(w[1], b)) return onOff(w[1]);
        // The first word is a good on or off by now, and with two words the line would have been
        // accepted. So there is a third word, and it is at fault.
        return quoted(w[2]) + " is not an STSN action byte: 0 to 255";
    }
    if (key == "DELAY") {
        if (n != 2 && n != 3) return "delay wants [rsp|bind|stsn|sdt|echo|clear|unbind] MS";
        if (!parseUnsigned(w.back(), v)) return ms(w.back());
        // With a good number and two words the line would have been accepted, so w[1] is the step
        // name of the three-word form.
        return quoted(w[1]) + " is not a step: rsp, bind, stsn, sdt, echo, clear or unbind";
    }
    if (key == "ECHO") return n != 2 ? "echo wants one word: on, off or copy_rh" : quoted(w[1]) + " is not on, off or copy_rh";
    if (key == "STRICT") return n != 2 ? "strict wants one word: on, off or unbind" : quoted(w[1]) + " is not on, off or unbind";
    if (key == "REJECT") {
        if (n < 3) return "reject wants KIND SENSE [COUNT|always]";
        std::string sense = w[2];
        std::size_t next = 3;
        // The same joining as in parseReject, so that next points at the word parseReject took as
        // the count.
        if (sense.size() == 4 && n > 3 && w[3].size() == 4) {
            sense += w[3];
            next = 4;
        }
        std::vector<std::uint8_t> bytes;
        if (sense.size() != 8 || !parseHex({sense}, 0, bytes))
            return quoted(w[2]) + " is not a sense code: 8 hex digits, e.g. 0801 0000";
        if (next < n && next + 1 != n) return "reject takes nothing after its count";
        if (next < n) return quoted(w[next]) + " is not a count or always";
    }
    if (key == "AT") {
        if (n < 3) return "at wants insession|data N [+MS] COMMAND";
        std::size_t i = 1;
        const std::string when = upper(w[i++]);
        if (when != "INSESSION" && when != "DATA") return quoted(w[1]) + " is not insession or data";
        if (when == "DATA" && (i >= n || !parseUnsigned(w[i++], v) || v == 0))
            return quoted(w[2]) + " is not a chain number: 1 or more";
        if (i < n && w[i][0] == '+') {
            if (!parseUnsigned(w[i].substr(1), v)) return quoted(w[i]) + " is not a delay: +MS";
            ++i;
        }
        std::string command;
        for (; i < n; ++i) command += (command.empty() ? "" : " ") + w[i];
        // Event, chain number and delay have passed, which leaves the command. If nothing follows
        // them, the message shows empty quotes.
        return quoted(command) + " is not a host command: SHUTD, CLEAR [SDT], SDT, UNBIND [1|2], BIND, "
                                 "DATA text, SSCP text or REJECT KIND SENSE [COUNT|always]";
    }
    // A fallback for a refused line whose words all passed the tests above. It keeps a known key
    // from being reported as an unknown setting.
    const bool known = key == "BIND" || key == "REJECT";
    if (known) return "not understood";
    return quoted(w[0]) + " is not a setting: standard, latency, bind_after_init, init_wait, logon_prefix, bind, "
                          "bind_image, stsn, delay, echo, strict, reject, at, [lu NAME] or [all]";
}

}  // namespace

// The high four bits hold the mantissa and the low four the exponent: 256 is 8 x 2^5 and gives
// 0x85, 384 is 12 x 2^5 and gives 0xC5. Sizes below 8 are found with exponent 0, so 4 gives 0x40.
// 500 is 125 x 4, its odd part is above 15, and the answer is -1. Zero gives -1 as well.
int encodeRuSize(std::uint32_t size) {
    // Prefer the normalised form (mantissa 8..15), as hosts write it.
    for (int m = 15; m >= 1; --m)
        for (int e = 0; e <= 15; ++e)
            if ((std::uint64_t(m) << e) == size && (m >= 8 || e == 0 || size < 8))
                return (m << 4) | e;
    for (int m = 1; m <= 15; ++m)
        for (int e = 0; e <= 15; ++e)
            if ((std::uint64_t(m) << e) == size) return (m << 4) | e;
    return -1;
}

// The common gate for AT lines and for hostCommand, which relies on it for the number and form of
// the words. A new command needs an entry here and a branch there.
bool validCommand(const std::string& command) {
    std::vector<std::string> w = words(command);
    if (w.empty()) return false;
    std::string k = upper(w[0]);
    if (k == "SHUTD" || k == "SDT" || k == "BIND") return w.size() == 1;
    if (k == "CLEAR") return w.size() == 1 || (w.size() == 2 && upper(w[1]) == "SDT");
    if (k == "UNBIND") return w.size() == 1 || (w.size() == 2 && (w[1] == "1" || w[1] == "2"));
    if (k == "DATA" || k == "SSCP") return w.size() >= 2;
    // Parsed into a rule that is thrown away; the answer is all that counts here.
    RejectRule r;
    if (k == "REJECT") return parseReject(w, r);
    return false;
}

// The key must have the form luKeyOf makes. An LU without a section shares the global
// configuration. In a description built by default globalPtr is null, and so is the result.
std::shared_ptr<const HostConfig> HostDescription::forLu(const std::string& key) const {
    auto it = perLu.find(key);
    return it != perLu.end() ? it->second : globalPtr;
}

int parseHostDescription(const std::string& text, HostDescription& out, std::string* why) {
    // Everything is gathered in a local description, so a bad line leaves out untouched.
    HostDescription d;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // cur points into d or into the sections map. Adding to a std::map doesn't move its other
    // elements, so the pointer stays good while sections are added.
    HostConfig* cur = &d.global;
    std::map<std::string, HostConfig> sections;
    std::vector<std::string> order;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number returned matches the text as an editor
        // shows it.
        ++number;
        std::size_t hash = line.find('#');
        // The cut is made wherever the mark stands, so the text of an "at ... DATA" command can't
        // contain one.
        if (hash != std::string::npos) line.erase(hash);
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        if (w[0][0] == '[') {
            std::string all;
            // Joining the words lets a header contain blanks, as in [ lu NAME ].
            for (auto& x : w) all += (all.empty() ? "" : " ") + x;
            const char* section = "is not a section: [lu NAME] (NAME up to 8 characters) or [all]";
            // A lone opening bracket fails here as well, so the substr below has at least two
            // characters to work with.
            if (all.back() != ']') {
                if (why) *why = quoted(all) + " " + section;
                return number;
            }
            std::vector<std::string> inner = words(all.substr(1, all.size() - 2));
            // Goes back to the global settings. Lines after this reach LU sections opened later,
            // but not those that already have their copy.
            if (inner.size() == 1 && upper(inner[0]) == "ALL") { cur = &d.global; continue; }
            if (inner.size() != 2 || upper(inner[0]) != "LU" || inner[1].size() > 8) {
                if (why) *why = quoted(all) + " " + section;
                return number;
            }
            std::string key = luKeyOf(inner[1]);
            // The copy is made at the first mention of a name; naming it again carries on with the
            // same section. With [lu A], then [all] and delay 50, then [lu B], the delay applies
            // to B and not to A.
            if (!sections.count(key)) { sections[key] = d.global; order.push_back(key); }
            cur = &sections[key];
            continue;
        }
        if (!parseLine(w, *cur, d, cur != &d.global)) {
            if (why) *why = explainLine(w, cur != &d.global);
            return number;
        }
    }
    // The shared copies are made after the last line, because [all] or a repeated header may still
    // change a configuration until then. They are const, so sessions can share them.
    d.globalPtr = std::make_shared<const HostConfig>(d.global);
    for (auto& k : order) d.perLu[k] = std::make_shared<const HostConfig>(sections[k]);
    out = std::move(d);
    return 0;
}

// A given image goes out unchanged and the single fields are ignored. Otherwise the result has 28
// bytes. Flip-flop with the LU first gives byte 7 as (2 << 6) | 1, that is 0x81.
std::vector<std::uint8_t> buildBind(const HostConfig& c) {
    if (!c.bindImage.empty()) return c.bindImage;
    // A BIND for an LU-LU session with the secondary as the library: format 0,
    // FM/TS profiles, RU sizes and send/receive mode as described. Both
    // sides chain and ask for definite or exception responses; by default
    // full duplex without brackets, so that either side may send at any time.
    std::vector<std::uint8_t> b = {
        0x31,                              // 0 BIND
        std::uint8_t(c.negotiable ? 0x00 : 0x01),  // 1 format 0, type (0 negotiable)
        c.fm,                              // 2 FM profile
        c.ts,                              // 3 TS profile
        0xB1,                              // 4 primary: chains, definite or exception, may end brackets
        0xB0,                              // 5 secondary: chains, definite or exception
        std::uint8_t(c.brackets ? 0x30 : 0x00),  // 6 common: brackets, termination rule 1
        std::uint8_t((c.sendMode << 6) | (c.luSendsFirst ? 0x01 : 0x00)),  // 7 send/receive mode
        0x00, 0x00,                        // 8-9 pacing counts
        c.sendRu,                          // 10 max RU the secondary sends
        c.recvRu,                          // 11 max RU the primary sends
        0x00, 0x00,                        // 12-13 pacing
        0x02,                              // 14 PS profile
        0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 15-25 PS usage
        0x00,                              // 26 cryptography options
        0x00,                              // 27 primary LU name length
    };
    return b;
}

}  // namespace dravik
