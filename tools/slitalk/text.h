// Bytes as a person reads and writes them: hex input, hex-and-text dumps,
// and EBCDIC code page 037, the character set host data usually comes in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace slitalk {

using Bytes = std::vector<uint8_t>;

// Hex digits, spaces and ':' or '-' between bytes allowed ("010681 00").
// False on anything else or an odd number of digits.
bool parseHex(const std::string& text, Bytes& out);
std::string toHex(const uint8_t* p, size_t n, const char* sep = " ");

// Code page 037 <-> Latin-1, both directions one-to-one.
uint8_t ebcdicToLatin1(uint8_t c);
uint8_t latin1ToEbcdic(uint8_t c);
Bytes toEbcdic(const std::string& text);

// One line per 16 bytes: offset, hex, and the bytes as text (printable ASCII,
// '.' for the rest), read as EBCDIC when ebcdic is set.
std::vector<std::string> dump(const uint8_t* p, size_t n, bool ebcdic);

}  // namespace slitalk
