// The RUI service the library runs over: found by name when the library is
// loaded (LUMECFG.INI, [SLI] RUI_LIBRARY, default "dravik"), so any library
// keeping the RUI contract can stand in for dravik without being renamed.
#pragma once

#include <korvan/luarec.h>

#include "types.h"

// Loads the library named in the profile file and finds its RUI_CALL. A
// failure is written to the event log (message 814) once. Called at process
// attach (one thread); later calls do nothing.
void ruiProviderLoad();
// 0 when RUI_CALL is there; else why not: 126 (the library cannot be
// loaded) or 127 (it has no RUI_CALL). Loads the provider first if nothing
// has tried yet (call it under the library lock).
u32 ruiProviderError();
// The provider's RUI_CALL. Only called once ruiProviderError() is 0.
void sliRuiCall(LUA_VERB_RECORD* vcb);
// True while the calling thread is inside sliRuiCall.
bool insideRuiCall();
