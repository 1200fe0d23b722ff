// The RUI service as korvan sees it: one entry point, RUI_CALL, exported by
// the dravik library (or any other provider keeping the same contract).
//
// The contract korvan relies on:
//  - RUI_CALL never waits. If LUA_FLAG2_IN_PROGRESS is clear in lua_flag2 on
//    return, the verb is complete and its codes are final. If it is set,
//    lua_prim_rc reads LUA_IN_PROGRESS and the service later calls the
//    routine in lua_post_handle, on a thread of its own, with the record's
//    address as the only argument; the routine returns 0.
//  - RUI_INIT returns the RUI session identifier in lua_sid.
//  - A completed RUI_READ holds the RU in lua_data_ptr, with lua_data_length,
//    lua_th, lua_rh, lua_message_type and the flow bit in lua_flag2; an RU
//    longer than lua_max_length is cut to it (LUA_UNSUCCESSFUL /
//    LUA_DATA_TRUNCATED). A completed RUI_WRITE of a request carries its
//    sequence number in TH bytes 4 and 5.
//  - RUI_PURGE completes the named RUI_READ with LUA_CANCELLED.
//  - Once RUI_TERM's completion is delivered, nothing more of that session
//    completes.
// Only the common part of the record (LUA_COMMON_LENGTH bytes) is read or
// written.
#pragma once

#include <korvan/luarec.h>

#if defined(_WIN32)
#  if defined(DRAVIK_BUILDING)
#    define DRAVIK_EXPORT __declspec(dllexport)
#  else
#    define DRAVIK_EXPORT __declspec(dllimport)
#  endif
#else
#  define DRAVIK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
DRAVIK_EXPORT void LUA_ENTRY RUI_CALL(LUA_VERB_RECORD* vcb);
}

// The completion routine named in lua_post_handle of an RUI verb; it
// returns 0.
using RuiCompletion = int(LUA_ENTRY*)(LUA_VERB_RECORD* vcb);
