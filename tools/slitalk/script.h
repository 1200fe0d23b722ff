// The client's commands: one per line of a script, or built from the
// command-line options. Parsing does no I/O beyond reading "send file".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

namespace slitalk {

enum class Op { Open, Send, Receive, Bid, Purge, Close, Wait, Expect };

struct Command {
    Op op = Op::Wait;
    int line = 0;            // script line, 0 for command-line options
    bool async = false;      // trailing '&': do not wait for the completion
    // open
    std::string lu;
    uint8_t initType = 0;    // LUA_INIT_TYPE_*
    uint16_t retry = 0;      // lua_wait, seconds
    // open (INITSELF, logon) and send
    Bytes data;
    // send
    uint8_t messageType = 0;
    uint8_t rh[3] = {};      // bits the application asks for
    bool rspToLast = false;  // "send rsp": answer the last request received
    // receive
    uint8_t flows = 0;       // flow bits
    uint16_t max = 4096;
    bool nowait = false;
    // close
    bool abend = false;
    // wait: milliseconds, 0 = the run's time-out
    uint32_t waitMs = 0;
    // expect: names of codes ("OK", "LUA_DATA_TRUNCATED", ...)
    std::vector<std::string> expect;
};

struct ParseOptions {
    bool ebcdic = false;     // text to send is converted to code page 037
};

// Parses one line; false with a reason in err. A blank or comment line gives
// true with *empty set.
bool parseCommand(const std::string& line, const ParseOptions& opt, Command& out, bool* empty, std::string& err);
// Parses a whole script; false with "line N: reason".
bool parseScript(const std::string& text, const ParseOptions& opt, std::vector<Command>& out, std::string& err);

// "SLI_OPEN", "SLI_SEND", ... for a command's verb.
const char* verbName(Op op);

}  // namespace slitalk
