// Names of return codes, message types, flows and RH bits, all taken from
// the tables of luarec.h so that what the client prints never drifts from
// what the library defines.
#pragma once

#include <cstdint>
#include <string>

#include <korvan/luarec.h>

namespace slitalk {

// "LUA_SESSION_FAILURE" or nullptr.
const char* primaryName(uint16_t prim);
// A secondary code's name, or a sense code's name, or nullptr.
const char* secondaryName(uint32_t sec);
// "LU_DATA", "BIND", ... or nullptr.
const char* messageTypeName(uint8_t type);
// Looks a name up in the message-type table (case-insensitive); -1 if none.
int messageTypeByName(const std::string& name);
// Looks a code name up in the primary, secondary and sense tables: fills
// exactly one of *prim / *sec and returns true, or returns false.
bool codeByName(const std::string& name, bool* isPrimary, uint32_t* value);

// Flow number (LU_NORM...) to its name; "NO_FLOW" for anything else.
const char* flowName(int flow);
// The first flow whose bit is set in bits, as a name ("-" if none).
const char* flowNameOfBits(uint8_t bits);

// "LUA_SESSION_FAILURE (0x0F00)".
std::string describePrimary(uint16_t prim);
// "LUA_DATA_TRUNCATED (0x03000000)", or for a sense code kept in network
// order "sense 0801 0000 (0x00000108)".
std::string describeSecondary(uint16_t prim, uint32_t sec);
// The sense bytes of a secondary held in network order ("0801 0000").
std::string senseText(uint32_t secStored);
// What a sense (high byte first, as 0x08010000) means: the header's name
// when it has one and the category of its first two bytes, e.g.
// "LUA_SENSE_NO_BUFFER, resource not available"; "" when neither is known.
std::string senseMeaning(uint32_t sense);
// The commands an SLI_SEND can send by name, "BID, CHASE, ...".
// A message type sent as a command by name: one that is neither data nor a response.
bool isCommandType(int type);
std::string commandNames();

}  // namespace slitalk
