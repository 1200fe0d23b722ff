/*
 * Converts between bytes and readable text: hex parsing and printing, EBCDIC translation and dump
 * lines. One table drives translation both ways, read directly towards Latin-1 and through an
 * inverse, built on first use, towards EBCDIC.
 */
#include "text.h"

#include <cctype>
#include <cstdio>

#include "util/hexdump.h"

namespace slitalk {

namespace {

// Code page 037 to Latin-1: the table the trace dumps use.
const uint8_t (&kE2A)[256] = kv::kEbcdic037ToLatin1;

struct Reverse {
    uint8_t a2e[256] = {};
    Reverse() {
        // Inverts the table, which gives a full inverse only if its 256 values are all different.
        for (int i = 0; i < 256; ++i) a2e[kE2A[i]] = static_cast<uint8_t>(i);
    }
};

const Reverse& reverse() {
    static const Reverse r;
    return r;
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parseHex(const std::string& text, Bytes& out) {
    out.clear();
    // -1 between bytes, otherwise the first digit of a byte in progress: for "1F" it holds 1 until
    // F gives 1 * 16 + 15 = 31. Still set at the end, it means an odd number of digits; out then
    // keeps the bytes read so far.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':' || c == '-') {
            if (high >= 0) return false;  // a separator splits a byte
            continue;
        }
        int d = digit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return high < 0;
}

std::string toHex(const uint8_t* p, size_t n, const char* sep) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        if (i) s += sep;
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

uint8_t ebcdicToLatin1(uint8_t c) { return kE2A[c]; }
uint8_t latin1ToEbcdic(uint8_t c) { return reverse().a2e[c]; }

Bytes toEbcdic(const std::string& text) {
    Bytes b;
    b.reserve(text.size());
    for (char c : text) b.push_back(latin1ToEbcdic(static_cast<uint8_t>(c)));
    return b;
}

std::vector<std::string> dump(const uint8_t* p, size_t n, bool ebcdic) {
    std::vector<std::string> lines;
    for (size_t off = 0; off < n; off += 16) {
        char head[24];
        std::snprintf(head, sizeof head, "  %04zX  ", off);
        std::string hexPart, textPart;
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < n) {
                char b[4];
                std::snprintf(b, sizeof b, "%02X ", p[off + i]);
                hexPart += b;
                uint8_t c = ebcdic ? ebcdicToLatin1(p[off + i]) : p[off + i];
                textPart += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
                // Pads a short last line so that its text column lines up: 17 bytes leave 15 of
                // these on the second line.
                hexPart += "   ";
            }
            if (i == 7) hexPart += ' ';
        }
        lines.push_back(head + hexPart + " |" + textPart + "|");
    }
    return lines;
}

}  // namespace slitalk
