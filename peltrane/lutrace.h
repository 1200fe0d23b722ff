// Decoding of a verb record for the LU verb trace.
#pragma once

#include <cstddef>
#include <string>
#include <korvan/luarec.h>

namespace peltrane {

// The record as lines of text for a reader, separated by '\n', without a
// final one. Reads only the common part and, when lua_verb_length covers it,
// the verb-specific part; probes both first, and a record (or a data buffer)
// that cannot be read is said to be unreadable instead.
// The data buffer is dumped (hex, ASCII and EBCDIC) up to dumpBytes bytes,
// 0 = all of it.
constexpr std::size_t kDumpBytesDefault = 64;
std::string decodeRecord(int code, const LUA_VERB_RECORD* vcb, std::size_t dumpBytes = kDumpBytesDefault);

// Names from the record header's tables; null when the value has none.
const char* opcodeName(unsigned opcode);
const char* primaryName(unsigned rc);
const char* secondaryName(unsigned long rc);
const char* messageTypeName(unsigned type);

}  // namespace peltrane
