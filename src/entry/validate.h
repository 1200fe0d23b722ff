// Validation of application verb records, run on the caller's thread before
// dispatch. Functions return 1 valid, 0 invalid (codes set in the record
// where it is writable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <korvan/luarec.h>

int checkParams(LUA_VERB_RECORD* vcb, int kind);
int commandSpecificParamCheck(LUA_VERB_RECORD* vcb);
int checkPostHandle(LUA_VERB_RECORD* vcb, int kind);
int checkLuName(LUA_VERB_RECORD* vcb);
int checkReserved(LUA_VERB_RECORD* vcb);
int checkSendFlow(LUA_VERB_RECORD* vcb);
int setSendFlags(LUA_VERB_RECORD* vcb);
std::size_t stackSize();
int validatePtr(const void* p);
int validateVerb(const void* p, std::size_t length);
// The entry points' validation: claims the record for the caller (one the
// library holds already is refused at once), then checkParams; a record
// that fails is given back. 1 claimed and valid, 0 refused (codes set
// where they may be).
int validateAndClaim(LUA_VERB_RECORD* vcb, int kind);
