// The completion routine every RUI verb is issued with.
#pragma once

#include <korvan/luarec.h>

// Completion routine of every RUI verb: runs its pass on the calling thread
// when the session's machine is idle, else writes the record into the
// machine's pipe; returns 0, as the RUI service expects.
extern "C" int LUA_ENTRY sli_callback(LUA_VERB_RECORD* vcb);
