// A recording stand-in for the parts of the session layer the shutdown
// handlers call (RUI issue layer, completion posting), so the handlers can
// be driven one input at a time with an SCB put straight into a state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flow/input.h"
#include "flow/output.h"
#include "posting/completion.h"
#include "rui/return_codes.h"
#include "rui/rui_calls.h"
#include "scb/flows.h"
#include "scb/scb.h"
#include "session/ending.h"
#include "types.h"

namespace fake {

// What the handlers sent towards the host, in order: "RSHUTD", "CHASE",
// "SHUTC", "RUI_TERM", "READ 2" (flow), "+RSP CLEAR", "-RSP UNBIND"
// (the request's message type), "SDT_RSP" (the held SDT response).
struct Wire {
    std::string what;
    u16 flow = 0;
    u32 origin = 0;
    u32 sense = 0;
};

struct Post {
    LUA_VERB_RECORD* vcb;
    u16 prim;
    u32 sec;
};

extern std::vector<Wire> wire;
extern std::vector<Post> posts;
extern std::vector<u32> failures;  // sessionFailure's secondary codes

void reset();
std::vector<std::string> sent();  // wire[].what

}  // namespace fake
