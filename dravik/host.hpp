// A header-only C++ layer over dravik's host API (host.h) for tests. Only
// plain types cross into dravik; the containers here live on the caller's
// side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravik/host.h"

namespace dravik {

// Matches for dravik_wait_write: what the library wrote.
inline DRAVIK_MATCH anyWrite(uint32_t sid = 0) {
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.sid = sid;
    return m;
}
// A request of the library with this message type (LU_DATA, SSCP_DATA or
// the request code: 0x84 CHASE, 0xC2 RSHUTD, ...).
inline DRAVIK_MATCH requestOf(uint8_t code, uint32_t sid = 0) {
    DRAVIK_MATCH m = anyWrite(sid);
    m.response = 0;
    m.code = code;
    return m;
}
// The library's response to a host request of this type (0x31 BIND, ...).
inline DRAVIK_MATCH responseTo(uint8_t code, uint32_t sid = 0, int negative = DRAVIK_ANY) {
    DRAVIK_MATCH m = anyWrite(sid);
    m.response = 1;
    m.code = code;
    m.negative = negative;
    return m;
}

// Waits for a matching write at or after `from`; its index, or -1.
inline int waitWrite(const DRAVIK_MATCH& m, uint32_t timeoutMs, DRAVIK_WRITE* out = nullptr,
                     uint32_t from = 0) {
    return dravik_wait_write(&m, from, timeoutMs, out);
}

inline std::vector<uint8_t> writeData(uint32_t index) {
    int n = dravik_write_data(index, nullptr, 0);
    if (n <= 0) return {};
    std::vector<uint8_t> v(static_cast<size_t>(n));
    dravik_write_data(index, v.data(), static_cast<uint32_t>(v.size()));
    return v;
}

// Sets how verbs complete: `count` 0 for every matching verb, n for the
// next n.
inline int complete(uint16_t opcode, uint8_t mode, uint32_t count = 1, uint16_t prim = 0, uint32_t sec = 0,
                    uint32_t sid = 0, uint8_t flows = 0) {
    DRAVIK_RULE r{};
    r.opcode = opcode;
    r.mode = mode;
    r.count = count;
    r.prim = prim;
    r.sec = sec;
    r.sid = sid;
    r.flows = flows;
    return dravik_set_completion(&r);
}

inline std::vector<DRAVIK_VERB> outstanding(uint32_t sid = 0) {
    int n = dravik_outstanding(sid, nullptr, 0);
    std::vector<DRAVIK_VERB> v(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) v.resize(static_cast<size_t>(dravik_outstanding(sid, v.data(), n)));
    return v;
}

// Loads a host description; "" when it parsed, else the complaint.
inline std::string loadHost(const std::string& text) {
    int line = 0;
    int rc = dravik_host_load_text(text.c_str(), &line);
    if (rc == DRAVIK_OK) return {};
    return "host description line " + std::to_string(line) + " not understood";
}

inline int send(uint32_t sid, int flow, const uint8_t rh[3], const std::vector<uint8_t>& ru,
                const uint8_t* th = nullptr) {
    return dravik_send(sid, flow, th, rh, ru.data(), static_cast<uint32_t>(ru.size()));
}

// Every violation of the strict host's rules since the last reset, one line
// each; "" when there was none. A test harness checks it at the end of
// every test that does not break a rule on purpose.
// Rules in `except` are left out.
inline std::string violations(const std::vector<int>& except = {}) {
    std::string out;
    const uint32_t n = dravik_violation_count();
    for (uint32_t i = 0; i < n; ++i) {
        DRAVIK_VIOLATION v;
        if (dravik_get_violation(i, &v) != DRAVIK_OK) continue;
        bool skip = false;
        for (int r : except) skip = skip || r == v.rule;
        if (skip) continue;
        int len = dravik_violation_text(i, nullptr, 0);
        if (len < 0) continue;
        std::string line(static_cast<size_t>(len) + 1, '\0');
        dravik_violation_text(i, &line[0], static_cast<uint32_t>(line.size()));
        line.resize(static_cast<size_t>(len));
        out += line + "\n";
    }
    return out;
}

}  // namespace dravik
