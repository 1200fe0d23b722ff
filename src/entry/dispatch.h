// dispatch: runs a validated verb through the session state machine on the
// caller's thread and decides, under the library lock, between a
// synchronous return and in progress.
#pragma once

#include <korvan/luarec.h>

// vcb has been claimed by its entry point (claimRecord) and validated; kind
// is the entry kind (LUA_ENTRY_KIND_*).
void dispatch(LUA_VERB_RECORD* vcb, int kind);
