/*
 * Turns return codes, message types and flows into printable names, and names back into codes. The
 * tables are expanded from the macro lists of the header, each entry pairing a value with its
 * text, and the searches run through them from the front, so the first match wins. The describing
 * functions combine these lookups with the raw number, which keeps a code readable even when it
 * has no name. Sense codes need care with byte order: the tables hold them as stored in memory,
 * while senseMeaning takes them high byte first.
 */
#include "codes.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <dravik/host.h>

namespace slitalk {

namespace {

struct Code {
    uint32_t value;
    const char* name;
};

// The # operator keeps the spelling of a code as text, while the bare name yields its number.
// Message types bring their own text instead.
#define SLITALK_PRIM_(name, value) {value, #name},
#define SLITALK_SEC_(name) {name, #name},
#define SLITALK_MT_(name, value, text) {value, text},
const Code kPrimary[] = {LUA_PRIMARY_CODES(SLITALK_PRIM_)};
const Code kSecondary[] = {LUA_SECONDARY_CODES(SLITALK_SEC_)};
const Code kSense[] = {LUA_SENSE_CODES(SLITALK_SEC_)};
const Code kMessageTypes[] = {LUA_MESSAGE_TYPES(SLITALK_MT_)};
#undef SLITALK_PRIM_
#undef SLITALK_SEC_
#undef SLITALK_MT_

// N is deduced from the array, so a table can grow without a length to update. A value that is not
// in the table gives nullptr.
template <size_t N>
const char* find(const Code (&table)[N], uint32_t value) {
    for (const Code& c : table)
        if (c.value == value) return c.name;
    return nullptr;
}

// Ignores case. The casts are needed because toupper is undefined for negative char values.
bool sameName(const char* a, const std::string& b) {
    size_t n = std::strlen(a);
    if (n != b.size()) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string hex(uint32_t v, int digits) {
    char buf[16];
    // The star takes digits as the minimum width, zero-filled: 0xF00 with 4 digits gives "0x0F00".
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

}  // namespace

const char* primaryName(uint16_t prim) { return find(kPrimary, prim); }

const char* secondaryName(uint32_t sec) {
    // A value present in both tables gets its secondary name here; describeSecondary asks the
    // sense table first.
    if (const char* n = find(kSecondary, sec)) return n;
    return find(kSense, sec);
}

const char* messageTypeName(uint8_t type) { return find(kMessageTypes, type); }

int messageTypeByName(const std::string& name) {
    for (const Code& c : kMessageTypes)
        if (sameName(c.name, name)) return static_cast<int>(c.value);
    return -1;
}

// A sense code reports *isPrimary = false, just as a secondary one does. When the name is not
// found, both outputs keep their old values.
bool codeByName(const std::string& name, bool* isPrimary, uint32_t* value) {
    for (const Code& c : kPrimary)
        if (sameName(c.name, name)) { *isPrimary = true; *value = c.value; return true; }
    for (const Code& c : kSecondary)
        if (sameName(c.name, name)) { *isPrimary = false; *value = c.value; return true; }
    for (const Code& c : kSense)
        if (sameName(c.name, name)) { *isPrimary = false; *value = c.value; return true; }
    return false;
}

const char* flowName(int flow) {
    switch (flow) {
    case LU_NORM: return "LU_NORM";
    case LU_EXP: return "LU_EXP";
    case SSCP_NORM: return "SSCP_NORM";
    case SSCP_EXP: return "SSCP_EXP";
    default: return "NO_FLOW";
    }
}

const char* flowNameOfBits(uint8_t bits) {
    // The order of the tests decides when several bits are set: LU_NORM together with SSCP_NORM
    // gives "LU_NORM".
    if (bits & LUA_FLOW_LU_NORM) return "LU_NORM";
    if (bits & LUA_FLOW_LU_EXP) return "LU_EXP";
    if (bits & LUA_FLOW_SSCP_NORM) return "SSCP_NORM";
    if (bits & LUA_FLOW_SSCP_EXP) return "SSCP_EXP";
    return "-";
}

std::string describePrimary(uint16_t prim) {
    const char* n = primaryName(prim);
    return std::string(n ? n : "unknown primary") + " (" + hex(prim, 4) + ")";
}

std::string senseText(uint32_t secStored) {
    // Network order in memory: the first byte is the low byte of the value.
    char buf[16];
    // The value 0x00000108 prints as "0801 0000", low byte first.
    std::snprintf(buf, sizeof buf, "%02X%02X %02X%02X", secStored & 0xFF, (secStored >> 8) & 0xFF,
                  (secStored >> 16) & 0xFF, (secStored >> 24) & 0xFF);
    return buf;
}

std::string senseMeaning(uint32_t sense) {
    // Categories of the first two bytes, as SNA defines them.
    static const Code kCategories[] = {
        {0x0801, "resource not available"},   {0x0805, "session limit exceeded"},
        {0x0806, "resource unknown"},         {0x080A, "permission rejected"},
        {0x0812, "insufficient resource"},    {0x081B, "receiver in transmit mode"},
        {0x0821, "invalid session parameters"}, {0x0835, "invalid parameter"},
        {0x1001, "RU data error"},            {0x1002, "RU length error"},
        {0x1003, "function not supported"},   {0x2001, "sequence number error"},
        {0x2002, "chaining error"},           {0x2003, "bracket error"},
        {0x2004, "direction error"},          {0x2005, "data traffic reset"},
        {0x2006, "data traffic quiesced"},    {0x2007, "data traffic not reset"},
    };
    // Reverses the four bytes to match kSense: 0x08010000 becomes 0x00000108. The categories are
    // looked up with the unreversed top half, here 0x0801.
    const uint32_t stored = (sense >> 24) | ((sense >> 8) & 0xFF00u) | ((sense << 8) & 0xFF0000u) | (sense << 24);
    std::string s;
    if (const char* n = find(kSense, stored)) s = n;
    if (const char* c = find(kCategories, sense >> 16)) s += (s.empty() ? "" : ", ") + std::string(c);
    return s;
}

bool isCommandType(int type) {
    // The lower bound turns away the -1 that messageTypeByName returns for an unknown name.
    return type >= 0 && type != LUA_MESSAGE_TYPE_LU_DATA && type != LUA_MESSAGE_TYPE_SSCP_DATA &&
           type != LUA_MESSAGE_TYPE_RSP;
}

std::string commandNames() {
    std::string s;
    for (const Code& c : kMessageTypes) {
        if (!isCommandType(static_cast<int>(c.value))) continue;
        s += (s.empty() ? "" : ", ") + std::string(c.name);
    }
    return s;
}

std::string describeSecondary(uint16_t prim, uint32_t sec) {
    // This reading holds just for a session failure; under another primary the same number goes on
    // to the tables below.
    if (sec == DRAVIK_HOST_FILE_UNUSABLE && prim == LUA_SESSION_FAILURE)
        return "DRAVIK_HOST_FILE_UNUSABLE (" + hex(sec, 8) + ", the host file of DRAVIK_HOST_FILE: see stderr)";
    // The sense comes first: the same bytes may be the host's own sense.
    if (const char* n = find(kSense, sec)) return "sense " + senseText(sec) + " (" + hex(sec, 8) + ", " + n + ")";
    if (const char* n = find(kSecondary, sec)) return std::string(n) + " (" + hex(sec, 8) + ")";
    // A session failure otherwise carries the host's sense bytes.
    if (prim == LUA_SESSION_FAILURE && sec != 0) return "sense " + senseText(sec) + " (" + hex(sec, 8) + ")";
    return hex(sec, 8);
}

}  // namespace slitalk
