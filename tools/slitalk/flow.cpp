/*
 * Turns an exchange of SNA request and response units into a text table or an HTML ladder diagram.
 * attributeVerbs and nameAnswers annotate the records in place, with the verb each belongs to and
 * the request each response answers. Small text functions then derive the columns from one record
 * at a time, and flowTable and ladderHtml lay them out. Annotate before laying out, because the
 * column widths are measured on the finished texts; a record without annotations shows a dash or a
 * less specific name.
 */
#include "flow.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include <korvan/luarec.h>

#include "codes.h"
#include "util/hexdump.h"

namespace slitalk {

namespace {

// The attribute sits on a declaration of its own because GCC does not accept it there on a
// definition. It has the compiler check the arguments against the format, by GNU rules so that %zu
// is understood on each target.
std::string fmt(const char* f, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // vsnprintf cuts the result at 511 characters, so text that may be longer has to be joined on
    // with + and not passed through here.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// FMD requests to the SSCP are told apart by their request code.
const char* sscpRequestName(const Bytes& h) {
    // Three bytes are compared below. For a shorter head requestName falls back to the message
    // type.
    if (h.size() < 3) return nullptr;
    if (h[0] == 0x01 && h[1] == 0x06 && h[2] == 0x81) return "INITSELF";
    if (h[0] == 0x81 && h[1] == 0x06 && h[2] == 0x20) return "NOTIFY";
    if (h[0] == 0x01 && h[1] == 0x06 && h[2] == 0x04) return "NSPE";
    if (h[0] == 0x01 && h[1] == 0x06 && h[2] == 0x83) return "TERMSELF";
    return nullptr;
}

// Tries the most specific name first: the three-byte code for FMD on an SSCP flow, then the
// message type, then the bare code in hex.
std::string requestName(uint8_t code, uint8_t flow, const Bytes& head, bool fmd) {
    if (fmd && (flow == SSCP_NORM || flow == SSCP_EXP))
        if (const char* n = sscpRequestName(head)) return n;
    if (const char* n = messageTypeName(code)) return n;
    return fmt("REQ(%02X)", code);
}

// Works through the input once, so the ampersands it adds are not escaped again. Single quotes
// pass unchanged, so the result fits element text and double-quoted attributes.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Text wider than w comes back uncut. The size test also keeps the unsigned subtraction from
// wrapping.
std::string pad(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

const char* kNegativeColour = "#c0392b";
const char* kViolationColour = "#e67e00";

// ladderHtml repeats these values in its legend and in its list of arrowheads. A colour changed
// here must change there too, or its arrows refer to a marker that is not defined.
const char* flowColour(uint8_t flow) {
    switch (flow) {
    case LU_NORM: return "#1f5fbf";
    case LU_EXP: return "#7a3fb0";
    case SSCP_NORM: return "#2e8540";
    case SSCP_EXP: return "#1b8a8a";
    default: return "#555555";
    }
}

}  // namespace

bool isResponse(const FlowRu& ru) { return (ru.rh[0] & LUA_RH0_RRI) != 0; }
// The response test is needed because in SNA the same RH bit stands for ERI on a request.
bool isNegative(const FlowRu& ru) { return isResponse(ru) && (ru.rh[1] & LUA_RH1_RTI) != 0; }

// Gives for example "+RSP(BIND)" or "-RSP(BIND) 0801 0000", with the sense split into halves. For
// a negative response an empty head is passed on, so that its bytes are not taken for an SSCP
// request code. With neither a matched request nor a code, just the sign and RSP remain.
std::string ruName(const FlowRu& ru) {
    bool fmd = (ru.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD;
    if (!isResponse(ru)) return requestName(ru.code, ru.flow, ru.head, fmd);
    // Named by the request it answers; without it, a positive response to
    // an SSCP request carries the request code first.
    std::string what = !ru.answers.empty() ? ru.answers
                       : ru.code ? requestName(ru.code, ru.flow, isNegative(ru) ? Bytes{} : ru.head, fmd)
                                 : std::string();
    std::string s = isNegative(ru) ? "-RSP" : "+RSP";
    if (!what.empty()) s += "(" + what + ")";
    if (isNegative(ru))
        s += fmt(" %04X %04X", static_cast<unsigned>(ru.sense >> 16), static_cast<unsigned>(ru.sense & 0xFFFF));
    return s;
}

// A response has no place in a chain. ladderHtml compares with the dash to leave the field out.
std::string chainText(const FlowRu& ru) {
    if (isResponse(ru)) return "-";
    bool b = ru.rh[0] & LUA_RH0_BCI, e = ru.rh[0] & LUA_RH0_ECI;
    return b && e ? "OIC" : b ? "FIC" : e ? "LIC" : "MIC";
}

std::string bitsText(const FlowRu& ru) {
    std::string s;
    auto add = [&s](bool on, const char* n) {
        if (!on) return;
        if (!s.empty()) s += ' ';
        s += n;
    };
    add(ru.rh[1] & LUA_RH1_DR1I, "DR1");
    add(ru.rh[1] & LUA_RH1_DR2I, "DR2");
    add(!isResponse(ru) && (ru.rh[1] & LUA_RH1_ERI), "ERI");
    add(ru.rh[2] & LUA_RH2_BBI, "BB");
    add(ru.rh[2] & LUA_RH2_EBI, "EB");
    add(ru.rh[2] & LUA_RH2_CDI, "CD");
    return s.empty() ? "-" : s;
}

std::string verbText(const FlowRu& ru) {
    if (ru.verb.empty()) return "-";
    return ru.completes ? "completes " + ru.verb : ru.verb;
}

// A negative response that also breaks a rule gets both parts, joined by "; ". ru.sense is high
// byte first, as senseMeaning expects.
std::string noteText(const FlowRu& ru) {
    std::string s;
    if (isNegative(ru)) s = senseMeaning(ru.sense);
    if (!ru.violation.empty()) s += (s.empty() ? "" : "; ") + std::string("rule broken: ") + ru.violation;
    return s;
}

namespace {

// Whether an RU from the host can be what completes a verb of this kind: a
// receive or bid takes what comes, an open ends at SDT (or a refusal), a
// close at UNBIND (or a response). A send ends when its last write does,
// whatever the host answers.
bool canComplete(const FlowRu& ru, const std::string& verb) {
    const bool sc = (ru.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_SC;
    if (verb == "SLI_RECEIVE" || verb == "SLI_BID") return true;
    // Any session control request from the host passes here, a BIND as well as an SDT.
    // attributeVerbs tells them apart by time: an open that completes after the SDT has arrived is
    // not given to the BIND before it.
    if (verb == "SLI_OPEN") return (sc && !isResponse(ru)) || isNegative(ru);
    if (verb == "SLI_CLOSE") return sc || isResponse(ru);
    return false;
}

}  // namespace

// Works in two passes: the first gives each RU a verb, the second spreads a completed verb back
// over the chain that completed it. rus must be in time order, since the next host RU is found by
// index; verbs are compared by their times.
void attributeVerbs(std::vector<FlowRu>& rus, const std::vector<VerbSpan>& verbs) {
    auto outstanding = [&](const VerbSpan& v, uint64_t t) {
        // A completedUs of 0 means still running, so the span has no end. Both bounds are
        // inclusive, so an RU in the same microsecond as the issue or the completion counts.
        return v.issuedUs <= t && (v.completedUs == 0 || v.completedUs >= t);
    };
    for (size_t i = 0; i < rus.size(); ++i) {
        FlowRu& ru = rus[i];
        const uint64_t t = ru.timeUs;
        const VerbSpan* pick = nullptr;
        ru.completes = false;
        if (ru.fromHost) {
            // The next host RU closes the window in which this one can have completed a verb. With
            // host RUs at 100 and 250, a receive issued at 50 and completed at 180 belongs to the
            // first; completed at 260, it belongs to the second. The last host RU has no such
            // limit.
            uint64_t nextHost = UINT64_MAX;
            for (size_t j = i + 1; j < rus.size(); ++j)
                if (rus[j].fromHost) { nextHost = rus[j].timeUs; break; }
            // What the library keeps until a receive asks for it completes
            // that receive, issued later.
            auto waitedFor = [&](const VerbSpan& v) {
                return (v.verb == "SLI_RECEIVE" || v.verb == "SLI_BID") && v.issuedUs > t && v.issuedUs < nextHost;
            };
            // Among the candidates the one that completed earliest wins. Verbs still running are
            // left out, as nothing can have completed them yet.
            for (const VerbSpan& v : verbs)
                if ((outstanding(v, t) || waitedFor(v)) && canComplete(ru, v.verb) && v.completedUs != 0 &&
                    v.completedUs < nextHost && (!pick || v.completedUs < pick->completedUs))
                    pick = &v;
            ru.completes = pick != nullptr;
        }
        if (!pick) {
            // The library's data and commands are an SLI_SEND's when one is out.
            const bool sent = !ru.fromHost && !isResponse(ru) &&
                              ((ru.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD || (ru.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_DFC);
            // With no completed verb, the RU goes to the outstanding verb issued last, and >= lets
            // the later entry win a tie. Data and DFC requests from korvan prefer the latest
            // SLI_SEND, even when a receive was issued after it.
            const VerbSpan *latest = nullptr, *latestSend = nullptr;
            for (const VerbSpan& v : verbs) {
                if (!outstanding(v, t)) continue;
                if (!latest || v.issuedUs >= latest->issuedUs) latest = &v;
                if (v.verb == "SLI_SEND" && (!latestSend || v.issuedUs >= latestSend->issuedUs)) latestSend = &v;
            }
            pick = sent && latestSend ? latestSend : latest;
        }
        // Stays empty when no verb was outstanding; verbText then prints a dash.
        ru.verb = pick ? pick->verb : std::string();
    }
    // A chain from the host belongs to the verb its last RU completed.
    for (size_t i = 0; i < rus.size(); ++i) {
        // Looks for the last RU of a host chain that has more than one. A chain of a single RU,
        // with both marks set, already has the right verb.
        const FlowRu& last = rus[i];
        if (!last.fromHost || !last.completes || isResponse(last) || !(last.rh[0] & LUA_RH0_ECI) ||
            (last.rh[0] & LUA_RH0_BCI))
            continue;
        // Counts down from i - 1 without taking the unsigned index below 0. For FIC, MIC, LIC
        // where the LIC completed a receive, the walk gives that verb to the MIC and the FIC and
        // stops there. Their completes flags are cleared, so the LIC alone reads as completing it.
        for (size_t j = i; j-- > 0;) {
            FlowRu& r = rus[j];
            // Korvan's own RUs, responses and other flows may lie between the elements of a chain,
            // so they are passed over and do not end the walk.
            if (!r.fromHost || isResponse(r) || r.flow != last.flow) continue;
            if (r.rh[0] & LUA_RH0_ECI) break;  // the end of an earlier chain
            r.verb = last.verb;
            r.completes = false;
            if (r.rh[0] & LUA_RH0_BCI) break;
        }
    }
}

// Matches a response with the nearest earlier request from the other side on the same flow with
// equal TH bytes 4 and 5, the sequence number in a six-byte TH. Searching backwards matters
// because sequence numbers can repeat after a reset. Without a match, answers keeps its value.
void nameAnswers(std::vector<FlowRu>& rus) {
    for (size_t i = 0; i < rus.size(); ++i) {
        FlowRu& ru = rus[i];
        if (!isResponse(ru)) continue;
        for (size_t j = i; j-- > 0;) {
            const FlowRu& q = rus[j];
            if (q.fromHost == ru.fromHost || isResponse(q) || q.flow != ru.flow || q.th[4] != ru.th[4] ||
                q.th[5] != ru.th[5])
                continue;
            // q is a request, and ruName does not read answers for those, so the order in which
            // responses are handled makes no difference.
            ru.answers = ruName(q);
            break;
        }
    }
}

FlowLayout layoutFor(const std::vector<FlowRu>& rus) {
    FlowLayout l;
    for (const FlowRu& ru : rus) {
        // Starts from the initial values in FlowLayout, which therefore act as minimum widths.
        l.ru = std::max(l.ru, ruName(ru).size());
        l.verb = std::max(l.verb, verbText(ru).size());
    }
    return l;
}

std::string flowHeader(const FlowLayout& l) {
    // The field widths repeat those in flowLine. Change both together, or the headings no longer
    // stand over their columns.
    return rstrip(fmt("%4s  %9s  %-14s  %-9s  ", "#", "ms", "direction", "flow") + pad("RU", l.ru) +
                  fmt("  %-5s  %-12s  %6s  ", "chain", "bits", "length") + pad("verb", l.verb) + "  note");
}

std::string flowLine(size_t number, const FlowRu& ru, uint64_t startUs, const FlowLayout& l) {
    // The times are unsigned microseconds, so an RU from before the start is shown as 0.000
    // instead of wrapping. 12500 after the start prints as 12.500.
    const double ms = ru.timeUs >= startUs ? static_cast<double>(ru.timeUs - startUs) / 1000.0 : 0.0;
    // Without a note the line would end in padding, which rstrip removes.
    return rstrip(fmt("%4zu  %9.3f  %-14s  %-9s  ", number, ms, ru.fromHost ? "host -> korvan" : "korvan -> host",
                      flowName(ru.flow)) +
                  pad(ruName(ru), l.ru) +
                  fmt("  %-5s  %-12s  %6u  ", chainText(ru).c_str(), bitsText(ru).c_str(),
                      static_cast<unsigned>(ru.length)) +
                  pad(verbText(ru), l.verb) + "  " + noteText(ru));
}

namespace {

// The RU's bytes as dump lines, and a line for what was left out.
std::vector<std::string> byteLines(const FlowRu& ru) {
    std::vector<std::string> out = kv::dumpLines(ru.data.data(), ru.data.size());
    // ru.length is the full length, while data may hold just the first part: with 256 bytes kept
    // of 1000, the extra line says 744 more.
    if (ru.data.size() < ru.length)
        out.push_back(fmt("... %u more bytes (--bytes 0 shows all)", static_cast<unsigned>(ru.length - ru.data.size())));
    return out;
}

}  // namespace

std::vector<std::string> flowTable(const std::vector<FlowRu>& rus, const FlowInfo& info) {
    const FlowLayout l = layoutFor(rus);
    std::vector<std::string> out{flowHeader(l)};
    for (size_t i = 0; i < rus.size(); ++i) {
        // Numbering starts at 1, as in the ladder, so an RU has the same number in both outputs.
        out.push_back(flowLine(i + 1, rus[i], info.startUs, l));
        for (const std::string& b : byteLines(rus[i])) out.push_back("        " + b);
    }
    return out;
}

// The high half of the byte is a multiplier and the low half a power of two: 0x85 gives 8 << 5 =
// 256. A zero byte gives 0, which bindSummary words as "no limit".
unsigned ruSizeOf(uint8_t b) { return b == 0 ? 0u : static_cast<unsigned>(b >> 4) << (b & 0x0F); }

std::string bindSummary(const Bytes& bind) {
    // Index 11 is the highest one read, hence at least 12 bytes, and 0x31 is the BIND request
    // code.
    if (bind.size() < 12 || bind[0] != 0x31) return "";
    auto size = [](uint8_t b) {
        const unsigned n = ruSizeOf(b);
        return n ? std::to_string(n) : std::string("no limit");
    };
    // The strings returned by size live until the end of this full expression, so their c_str()
    // pointers stay valid during the call.
    return fmt("FM profile %u, TS profile %u, RU sizes: korvan sends %s, host sends %s", bind[2], bind[3],
               size(bind[10]).c_str(), size(bind[11]).c_str());
}

namespace {

const char* categoryName(uint8_t rh0) {
    switch (rh0 & LUA_RH0_RUCAT) {
    case LUA_RH0_FMD: return "FMD";
    case LUA_RH0_NC: return "NC";
    case LUA_RH0_DFC: return "DFC";
    // The SNA category field has two bits, so session control is the one value left.
    default: return "SC";
    }
}

// What hovering an arrow shows: the line's facts, TH, RH and the bytes.
std::string detailText(size_t number, const FlowRu& ru, uint64_t startUs) {
    const double ms = ru.timeUs >= startUs ? static_cast<double>(ru.timeUs - startUs) / 1000.0 : 0.0;
    std::string s = fmt("#%zu  %.3f ms  %s  %s  %s\n", number, ms, ru.fromHost ? "host -> korvan" : "korvan -> host",
                        flowName(ru.flow), verbText(ru).c_str());
    s += ruName(ru) + "  " + chainText(ru) + "  " + bitsText(ru) + fmt("  %u bytes\n", static_cast<unsigned>(ru.length));
    const std::string note = noteText(ru);
    if (!note.empty()) s += note + "\n";
    s += "TH  " + toHex(ru.th, 6) + "\n";
    s += "RH  " + toHex(ru.rh, 3) + "  " + (isResponse(ru) ? "RSP " : "REQ ") + categoryName(ru.rh[0]) + "  " +
         chainText(ru) + "  " + bitsText(ru) + "\n";
    if (ru.length == 0) return s + "no bytes\n";
    // States both sizes because data can be shorter than the RU.
    s += fmt("bytes, %zu of %u: hex, ASCII, EBCDIC\n", ru.data.size(), static_cast<unsigned>(ru.length));
    for (const std::string& b : byteLines(ru)) s += b + "\n";
    return s;
}

}  // namespace

// Builds one page with its styles, drawing, detail texts and script inline. An arrow and its
// detail are tied together by number: group ruN carries data-n, from which the script forms the id
// dN. Renaming one of these breaks the hover, the click and the selection from the address.
std::string ladderHtml(const std::vector<FlowRu>& rus, const FlowInfo& info, const std::string& note) {
    // Pixel positions of the columns and rows. Row i lies at 70 + 46 * i, so the third arrow is at
    // 162, and 10 RUs give a height of 70 + 460 + 30 = 560.
    const int colNum = 34, colTime = 112, colVerb = 124, left = 330, right = 900, top = 70, step = 46;
    const int width = right + 120;
    const int height = top + static_cast<int>(rus.size()) * step + 30;
    const FlowLayout layout = layoutFor(rus);
    std::string bind;
    // The first BIND request from the host is summarised, even when the run holds several.
    for (const FlowRu& ru : rus)
        if (ru.fromHost && !isResponse(ru) && ru.code == LUA_MESSAGE_TYPE_BIND) {
            bind = bindSummary(ru.head);
            break;
        }
    // Kept raw and escaped at each use; escaping it here as well would make entities show up as
    // text.
    const std::string title = "SNA exchange of " + (info.lu.empty() ? std::string("the run") : info.lu);
    std::string o;
    o += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(title) + "</title>\n";
    o += "<style>body{font-family:sans-serif;margin:24px;color:#222}"
         "h1{font-size:20px;margin:0 0 8px}p{margin:0 0 10px;color:#555;font-size:13px}"
         "table.facts{border-collapse:collapse;font-size:13px;margin:0 0 10px}"
         "table.facts th{text-align:left;color:#555;font-weight:normal;padding:2px 10px 2px 0}"
         "table.facts td{padding:2px 22px 2px 0;font-family:monospace}"
         ".legend{font-size:13px;margin:0 0 12px}.legend span.key{display:inline-block;margin-right:16px}"
         ".legend i{display:inline-block;width:22px;height:4px;vertical-align:middle;margin-right:5px}"
         "svg text{font-family:monospace;font-size:13px}"
         ".life{stroke:#999;stroke-width:2;stroke-dasharray:6 4}"
         ".ru{cursor:pointer}.ru:hover text.label,.ru.selected text.label{font-weight:bold}"
         ".ru.selected rect.band{fill:#fff3c4}"
         "#detail{position:sticky;top:0;z-index:1;height:200px;overflow:auto;background:#f7f7f7;"
         "border:1px solid #bbb;margin:0 0 8px;padding:8px 12px;font-size:12px;max-width:1000px}"
         "#detail pre{margin:0;font-family:monospace}</style></head><body>\n";
    o += "<h1>" + escape(title) + "</h1>\n";
    o += "<table class=\"facts\"><tr><th>LU</th><td>" + escape(info.lu.empty() ? "-" : info.lu) + "</td>";
    o += "<th>session</th><td>" + (info.sid ? fmt("0x%08X", static_cast<unsigned>(info.sid)) : std::string("-")) +
         "</td>";
    o += "<th>date</th><td>" + escape(info.date.empty() ? "-" : info.date) + "</td></tr>\n";
    o += "<tr><th>BIND</th><td colspan=\"5\">" + escape(bind.empty() ? "no BIND in this run" : bind) +
         "</td></tr></table>\n";
    o += "<div class=\"legend\">";
    const struct {
        const char* colour;
        const char* what;
    } keys[] = {{"#1f5fbf", "LU_NORM"},          {"#7a3fb0", "LU_EXP"},
                {"#2e8540", "SSCP_NORM"},        {"#1b8a8a", "SSCP_EXP"},
                {kNegativeColour, "negative response"}, {kViolationColour, "an SNA rule broken"}};
    for (const auto& k : keys)
        o += fmt("<span class=\"key\"><i style=\"background:%s\"></i>%s</span>", k.colour, k.what);
    o += "</div>\n<p>One arrow per RU, in time order; times in ms from the session's start. Left of each arrow: "
         "the SLI verb that caused it or that it completed. Hover an arrow, or click it, for its TH, RH and bytes.</p>\n";
    if (!note.empty()) o += "<p>" + escape(note) + "</p>\n";
    // The detail of the RU under the pointer (or clicked) stays in view
    // above the arrows as the page scrolls.
    o += "<div id=\"detail\"><pre id=\"detail-text\">Hover over an arrow, or click it, for its TH, RH and "
         "bytes.</pre></div>\n";
    o += fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n", width,
             height, width, height);
    o += "<defs>";
    // One arrowhead per colour, because an SVG marker does not by default take the colour of its
    // line. The id drops the # sign: "#1f5fbf" gives "a1f5fbf", which is what marker-end refers to
    // below. "#555555" is the fallback of flowColour.
    for (const char* c : {"#1f5fbf", "#7a3fb0", "#2e8540", "#1b8a8a", "#555555", kNegativeColour, kViolationColour}) {
        std::string id = std::string("a") + (c + 1);
        o += "<marker id=\"" + id +
             "\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" "
             "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
             c + "\"/></marker>";
    }
    o += "</defs>\n";
    o += fmt("<text x=\"%d\" y=\"24\" text-anchor=\"end\" fill=\"#555\">#</text>", colNum);
    o += fmt("<text x=\"%d\" y=\"24\" text-anchor=\"end\" fill=\"#555\">ms</text>", colTime);
    o += fmt("<text x=\"%d\" y=\"24\" fill=\"#555\">SLI verb</text>\n", colVerb);
    o += fmt("<text x=\"%d\" y=\"24\" text-anchor=\"middle\" font-weight=\"bold\">korvan (secondary LU)</text>\n", left);
    o += fmt("<text x=\"%d\" y=\"24\" text-anchor=\"middle\" font-weight=\"bold\">host (SSCP / primary LU)</text>\n",
             right);
    // SVG paints in document order, so the two lifelines come before the rows and the arrows lie
    // on top.
    o += fmt("<line class=\"life\" x1=\"%d\" y1=\"38\" x2=\"%d\" y2=\"%d\"/>\n", left, left, height - 10);
    o += fmt("<line class=\"life\" x1=\"%d\" y1=\"38\" x2=\"%d\" y2=\"%d\"/>\n", right, right, height - 10);
    // Collected apart from the rows, because these blocks are HTML and go after the closing svg
    // tag.
    std::string details;
    for (size_t i = 0; i < rus.size(); ++i) {
        const FlowRu& ru = rus[i];
        const int y = top + static_cast<int>(i) * step;
        // A broken rule outranks a negative response, which outranks the colour of the flow.
        const char* colour = !ru.violation.empty() ? kViolationColour
                             : isNegative(ru)      ? kNegativeColour
                                                   : flowColour(ru.flow);
        // The arrowhead sits at the end of the line, so x1 is the sender's side: 900 to 330 for
        // the host, 330 to 900 for korvan.
        const int x1 = ru.fromHost ? right : left, x2 = ru.fromHost ? left : right;
        const std::string chain = chainText(ru), bits = bitsText(ru);
        const std::string detail = std::string(flowName(ru.flow)) + (chain != "-" ? "  " + chain : "") +
                                   (bits != "-" ? "  " + bits : "");
        const double ms = ru.timeUs >= info.startUs ? static_cast<double>(ru.timeUs - info.startUs) / 1000.0 : 0.0;
        o += fmt("<g class=\"ru\" id=\"ru%zu\" data-n=\"%zu\">", i + 1, i + 1);
        // Browsers show the title of an SVG group as a tooltip, so the table line can be read
        // without the script.
        o += "<title>" + escape(flowLine(i + 1, ru, info.startUs, layout)) + "</title>";
        // Fills the row from y - 24 to y + 22, where the next band begins, so the pointer need not
        // hit the thin arrow. The fill is transparent and not none, as an unfilled shape would get
        // no pointer events. It comes first so that the row's text and arrow are painted over it.
        o += fmt("<rect class=\"band\" x=\"0\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"transparent\"/>", y - 24,
                 width, step);
        o += fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#888\">%zu</text>", colNum, y + 4, i + 1);
        o += fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#444\">%.3f</text>", colTime, y + 4, ms);
        o += fmt("<text x=\"%d\" y=\"%d\" fill=\"#444\" font-size=\"12\">", colVerb, y + 4) + escape(verbText(ru)) +
             "</text>";
        o += fmt("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\" "
                 "marker-end=\"url(#a%s)\"/>",
                 x1, y, x2, y, colour, colour + 1);
        // The escaped name is joined on after fmt, so its buffer limit cannot cut an entity in
        // half.
        o += fmt("<text class=\"label\" x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"%s\">", (left + right) / 2,
                 y - 6, colour) +
             escape(ruName(ru)) + "</text>";
        std::string under = detail;
        const std::string n = noteText(ru);
        if (!n.empty()) under += "  " + n;
        o += fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#666\" font-size=\"11\">", (left + right) / 2,
                 y + 13) +
             escape(under) + "</text>";
        o += fmt("<text x=\"%d\" y=\"%d\" fill=\"#888\">%u byte%s</text>", right + 14, y + 4,
                 static_cast<unsigned>(ru.length), ru.length == 1 ? "" : "s");
        o += "</g>\n";
        // The script copies textContent, which undoes the escaping, so the panel shows the
        // original characters.
        details += fmt("<pre class=\"ru-detail\" id=\"d%zu\">", i + 1) + escape(detailText(i + 1, ru, info.startUs)) +
                   "</pre>\n";
    }
    o += "</svg>\n";
    // Has to precede the script, which runs as soon as it is parsed and may select an RU from the
    // address at once.
    o += "<div id=\"details\" hidden>\n" + details + "</div>\n";
    // Hover shows an RU's detail, a click keeps it; #ruN in the address
    // selects RU N when the page opens.
    o += "<script>\n"
         "(function(){\n"
         "  var panel=document.getElementById('detail-text'),pinned=null;\n"
         "  function show(g){var d=document.getElementById('d'+g.getAttribute('data-n'));"
         "if(d)panel.textContent=d.textContent;}\n"
         "  function select(g){if(pinned)pinned.classList.remove('selected');pinned=g;g.classList.add('selected');"
         "show(g);}\n"
         "  var rus=document.querySelectorAll('g.ru');\n"
         "  for(var i=0;i<rus.length;i++){(function(g){\n"
         "    g.addEventListener('mouseenter',function(){show(g);});\n"
         "    g.addEventListener('mouseleave',function(){if(pinned)show(pinned);});\n"
         "    g.addEventListener('click',function(){select(g);});\n"
         "  })(rus[i]);}\n"
         "  var m=/^#ru(\\d+)$/.exec(location.hash)||/[?&]ru=(\\d+)/.exec(location.search);\n"
         "  if(m){var g=document.getElementById('ru'+m[1]);if(g)select(g);}\n"
         "  document.body.setAttribute('data-ready','1');\n"
         "})();\n"
         "</script>\n";
    o += "</body></html>\n";
    return o;
}

}  // namespace slitalk
