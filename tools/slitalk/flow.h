// The SNA exchange of a run as a person reads it: one line per RU between
// the library and the host, and the same as a ladder diagram (a
// self-contained HTML page with inline SVG).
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
    Bytes head;              // the first bytes of the RU (names an SSCP request)
};

bool isResponse(const FlowRu& ru);
bool isNegative(const FlowRu& ru);
// "BIND", "INITSELF", "+RSP(CHASE)", "-RSP(INITSELF) 0801 0000".
std::string ruName(const FlowRu& ru);
// "OIC", "FIC", "MIC", "LIC" for requests, "-" for responses.
std::string chainText(const FlowRu& ru);
// RH indicators worth showing: "DR1 DR2 ERI BB EB CD" as set.
std::string bitsText(const FlowRu& ru);

std::string flowHeader();
// One line, numbered from 1.
std::string flowLine(size_t number, const FlowRu& ru);

// The page; every RU is one <g class="ru"> whose <title> is its flow line.
// note: a line shown under the title, when not empty.
std::string ladderHtml(const std::vector<FlowRu>& rus, const std::string& title, const std::string& note = "");

}  // namespace slitalk
