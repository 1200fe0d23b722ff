// The SNA exchange of a run as a person reads it: one line per RU between
// the library and the host, with its time, the SLI verb it belongs to and its
// bytes, and the same as a ladder diagram (a self-contained HTML page with
// inline SVG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace slitalk {

struct FlowRu {
    bool fromHost = false;   // direction: host to library, or library to host
    uint8_t flow = 0;        // flow number
    uint8_t th[6] = {};
    uint8_t rh[3] = {};
    uint8_t code = 0;        // request: its message type; response: that of the request it answers
    uint32_t length = 0;     // RU bytes
    uint32_t sense = 0;      // negative response: sense, high byte first
    Bytes head;              // the first bytes of the RU (names an SSCP request, decodes a BIND)
    Bytes data;              // the bytes shown (at most the run's --bytes)
    uint64_t timeUs = 0;     // when it went over, microseconds on the run's clock
    std::string answers;     // response: the name of the request it answers ("INITSELF"), if found
    std::string verb;        // the SLI verb it belongs to ("SLI_SEND")
    bool completes = false;  // from the host, and the last RU before that verb completed
    std::string violation;   // an SNA rule this RU broke, as the host saw it
};

// An application verb of the run, on the same clock as the RUs.
struct VerbSpan {
    std::string verb;        // "SLI_OPEN"
    uint64_t issuedUs = 0;
    uint64_t completedUs = 0;  // 0: not seen to complete
};

// What the page and the table say about the run as a whole.
struct FlowInfo {
    std::string lu;
    uint32_t sid = 0;        // SLI session id of the SLI_OPEN, 0 unknown
    uint64_t startUs = 0;    // the session's start: times are shown relative to it
    std::string date;        // when the run happened, as text
    size_t bytes = 32;       // bytes of each RU shown, 0 = all
};

bool isResponse(const FlowRu& ru);
bool isNegative(const FlowRu& ru);
// "BIND", "INITSELF", "+RSP(CHASE)", "-RSP(INITSELF) 0801 0000".
std::string ruName(const FlowRu& ru);
// "OIC", "FIC", "MIC", "LIC" for requests, "-" for responses.
std::string chainText(const FlowRu& ru);
// RH indicators worth showing: "DR1 DR2 ERI BB EB CD" as set.
std::string bitsText(const FlowRu& ru);
// "SLI_SEND", "completes SLI_RECEIVE", or "-".
std::string verbText(const FlowRu& ru);
// The sense's meaning and a broken rule, "" when there is neither.
std::string noteText(const FlowRu& ru);

// Ties every RU to the verb it belongs to: one the library writes to the
// verb outstanding when it went out (the latest issued; a send for data and
// commands), one from the host to the verb it completed when that verb
// completed before the next RU came from the host, else to the verb then
// outstanding.
void attributeVerbs(std::vector<FlowRu>& rus, const std::vector<VerbSpan>& verbs);
// The request each response answers (same flow, other side, same sequence
// number, the latest before it), by name.
void nameAnswers(std::vector<FlowRu>& rus);

// Column widths that fit every RU of a run, so the lines stay aligned.
struct FlowLayout {
    size_t ru = 22;
    size_t verb = 8;
};
FlowLayout layoutFor(const std::vector<FlowRu>& rus);

std::string flowHeader(const FlowLayout& l = FlowLayout());
// One line, numbered from 1, time relative to startUs.
std::string flowLine(size_t number, const FlowRu& ru, uint64_t startUs = 0, const FlowLayout& l = FlowLayout());
// The header, then each RU's line followed by its bytes (hex, ASCII and
// EBCDIC), at most info.bytes of them.
std::vector<std::string> flowTable(const std::vector<FlowRu>& rus, const FlowInfo& info);

// The BIND's profiles and RU sizes, "FM 3, TS 3, RU sizes: library 256, host
// 256", from its bytes; "" when the bytes are too few.
std::string bindSummary(const Bytes& bind);
// An RU size byte of a BIND (mantissa x 2^exponent) in bytes, 0 = no limit.
unsigned ruSizeOf(uint8_t b);

// The page. Every RU is one <g class="ru"> whose <title> is its flow line;
// its TH, RH and bytes are in the detail shown on hover or click.
// note: a line shown under the title, when not empty.
std::string ladderHtml(const std::vector<FlowRu>& rus, const FlowInfo& info, const std::string& note = "");

}  // namespace slitalk
