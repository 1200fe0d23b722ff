// Who holds an application's record: byte kResvHeld of lua_resv56, read
// and written under the library lock. An entry point claims the record
// before it validates it (a record already held is refused at once, so two
// calls never run one record); the library gives it back, with every
// reserved byte zero again, when it returns or signals the verb.
#pragma once

#include <cstdint>

#include <korvan/luarec.h>

constexpr int kResvHeld = 2;
constexpr std::uint8_t HELD_FREE = 0;
constexpr std::uint8_t HELD_RUNNING = 1;  // taken, not yet completed
constexpr std::uint8_t HELD_DONE = 2;     // final codes in, not yet handed back
// Codes a held record is refused with: its reserved bytes are the library's.
constexpr std::uint16_t kHeldPrim = LUA_PARAMETER_CHECK;
constexpr std::uint32_t kHeldSec = LUA_RESERVED_FIELD_NOT_ZERO;
// Claims vcb (whose header is accessible) for the calling entry point;
// false when the library holds it already (it is then refused: codes
// written while its verb has no final codes yet, nothing written after).
bool claimRecord(LUA_VERB_RECORD* vcb);
// Gives a claimed or completed record back: its reserved bytes go to 0.
// Library lock held.
void handBackLocked(LUA_VERB_RECORD* vcb);
void handBack(LUA_VERB_RECORD* vcb);
