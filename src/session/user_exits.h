// The application's BIND and STSN exit routines.
#pragma once

#include <korvan/luarec.h>

#include "scb/scb.h"
#include "types.h"

constexpr u16 EXIT_BIND = 0x11;
constexpr u16 EXIT_STSN = 0x12;
constexpr u16 kExitVcbLength = 204;
// Loads the routines of the SLI_OPEN's extension list into the SCB; 0 (with
// the OPEN's codes set) when the list or a routine is unusable.
u16 openUserDllModules(LUA_VERB_RECORD* openVcb, SCB* scb);
// Calls the BIND or STSN routine with the request in read; 0 when it
// refused, with the sense it gave in *sense.
u16 callLuaDll(LUA_VERB_RECORD* read, SCB* scb, u16 exitCode, u32* sense);
