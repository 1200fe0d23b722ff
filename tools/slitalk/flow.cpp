#include "flow.h"

#include <cstdarg>
#include <cstdio>

#include <korvan/luarec.h>

#include "codes.h"

namespace slitalk {

namespace {

std::string fmt(const char* f, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// FMD requests to the SSCP are told apart by their request code.
const char* sscpRequestName(const Bytes& h) {
    if (h.size() < 3) return nullptr;
    if (h[0] == 0x01 && h[1] == 0x06 && h[2] == 0x81) return "INITSELF";
    if (h[0] == 0x81 && h[1] == 0x06 && h[2] == 0x20) return "NOTIFY";
    if (h[0] == 0x01 && h[1] == 0x06 && h[2] == 0x04) return "NSPE";
    if (h[0] == 0x01 && h[1] == 0x06 && h[2] == 0x83) return "TERMSELF";
    return nullptr;
}

std::string requestName(uint8_t code, uint8_t flow, const Bytes& head, bool fmd) {
    if (fmd && (flow == SSCP_NORM || flow == SSCP_EXP))
        if (const char* n = sscpRequestName(head)) return n;
    if (const char* n = messageTypeName(code)) return n;
    return fmt("REQ(%02X)", code);
}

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
bool isNegative(const FlowRu& ru) { return isResponse(ru) && (ru.rh[1] & LUA_RH1_RTI) != 0; }

std::string ruName(const FlowRu& ru) {
    bool fmd = (ru.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD;
    if (!isResponse(ru)) return requestName(ru.code, ru.flow, ru.head, fmd);
    // A positive response to an SSCP request carries the request code first.
    std::string what = ru.code ? requestName(ru.code, ru.flow, isNegative(ru) ? Bytes{} : ru.head, fmd) : std::string();
    std::string s = isNegative(ru) ? "-RSP" : "+RSP";
    if (!what.empty()) s += "(" + what + ")";
    if (isNegative(ru))
        s += fmt(" %04X %04X", static_cast<unsigned>(ru.sense >> 16), static_cast<unsigned>(ru.sense & 0xFFFF));
    return s;
}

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

std::string flowHeader() {
    return fmt("%4s  %-14s  %-9s  %-22s  %-5s  %-12s  %6s", "#", "direction", "flow", "RU", "chain", "bits", "length");
}

std::string flowLine(size_t number, const FlowRu& ru) {
    return fmt("%4zu  %-14s  %-9s  %-22s  %-5s  %-12s  %6u", number, ru.fromHost ? "host -> korvan" : "korvan -> host",
               flowName(ru.flow), ruName(ru).c_str(), chainText(ru).c_str(), bitsText(ru).c_str(),
               static_cast<unsigned>(ru.length));
}

std::string ladderHtml(const std::vector<FlowRu>& rus, const std::string& title, const std::string& note) {
    const int left = 200, right = 820, top = 90, step = 46;
    const int height = top + static_cast<int>(rus.size()) * step + 40;
    std::string o;
    o += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(title) + "</title>\n";
    o += "<style>body{font-family:sans-serif;margin:24px;color:#222}"
         "h1{font-size:20px;margin:0 0 6px}p{margin:0 0 14px;color:#555;font-size:13px}"
         "svg text{font-family:monospace;font-size:13px}"
         ".life{stroke:#999;stroke-width:2;stroke-dasharray:6 4}"
         ".ru:hover text{font-weight:bold}</style></head><body>\n";
    o += "<h1>" + escape(title) + "</h1>\n";
    o += "<p>One arrow per RU, in time order. Colour: flow (blue LU_NORM, purple LU_EXP, green SSCP_NORM, "
         "teal SSCP_EXP); red: negative response. Hover an arrow for its full line.</p>\n";
    if (!note.empty()) o += "<p>" + escape(note) + "</p>\n";
    o += fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n",
             right + 180, height, right + 180, height);
    o += "<defs>";
    for (const char* c : {"#1f5fbf", "#7a3fb0", "#2e8540", "#1b8a8a", "#555555", "#c0392b"}) {
        std::string id = std::string("a") + (c + 1);
        o += "<marker id=\"" + id +
             "\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" "
             "orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
             c + "\"/></marker>";
    }
    o += "</defs>\n";
    o += fmt("<text x=\"%d\" y=\"30\" text-anchor=\"middle\" font-weight=\"bold\">korvan (secondary LU)</text>\n", left);
    o += fmt("<text x=\"%d\" y=\"30\" text-anchor=\"middle\" font-weight=\"bold\">host (SSCP / primary LU)</text>\n",
             right);
    o += fmt("<line class=\"life\" x1=\"%d\" y1=\"45\" x2=\"%d\" y2=\"%d\"/>\n", left, left, height - 10);
    o += fmt("<line class=\"life\" x1=\"%d\" y1=\"45\" x2=\"%d\" y2=\"%d\"/>\n", right, right, height - 10);
    for (size_t i = 0; i < rus.size(); ++i) {
        const FlowRu& ru = rus[i];
        int y = top + static_cast<int>(i) * step;
        const char* colour = isNegative(ru) ? "#c0392b" : flowColour(ru.flow);
        int x1 = ru.fromHost ? right : left, x2 = ru.fromHost ? left : right;
        std::string label = ruName(ru);
        std::string chain = chainText(ru), bits = bitsText(ru);
        std::string detail = std::string(flowName(ru.flow)) + (chain != "-" ? "  " + chain : "") +
                             (bits != "-" ? "  " + bits : "");
        o += fmt("<g class=\"ru\" data-n=\"%zu\">", i + 1);
        o += "<title>" + escape(flowLine(i + 1, ru)) + "</title>";
        o += fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"end\" fill=\"#888\">%zu</text>", left - 14, y + 4, i + 1);
        o += fmt("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\" "
                 "marker-end=\"url(#a%s)\"/>",
                 x1, y, x2, y, colour, colour + 1);
        o += fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"%s\">", (left + right) / 2, y - 6, colour) +
             escape(label) + "</text>";
        o += fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#666\" font-size=\"11\">", (left + right) / 2,
                 y + 13) +
             escape(detail) + "</text>";
        o += fmt("<text x=\"%d\" y=\"%d\" fill=\"#888\">%u byte%s</text>", right + 14, y + 4,
                 static_cast<unsigned>(ru.length), ru.length == 1 ? "" : "s");
        o += "</g>\n";
    }
    o += "</svg>\n</body></html>\n";
    return o;
}

}  // namespace slitalk
