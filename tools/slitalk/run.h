// Runs a list of commands against the library, printing each verb's outcome.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

#include "flow.h"
#include "notify.h"
#include "script.h"

namespace slitalk {

struct Settings {
    Entry entry = Entry::Sli;
    int timeoutMs = 10000;   // bound on every wait for a completion
    bool ebcdic = false;     // show received text as code page 037
    size_t dumpLimit = 64;   // bytes of received data shown, 0 = all
    int spinUs = 0;          // looks for a completion this long before each blocking wait
};

enum Exit { kExitOk = 0, kExitVerbFailed = 1, kExitUsage = 2, kExitTimeout = 3, kExitSystem = 4 };

struct RunResult {
    int exit = kExitOk;
    std::string reason;      // one line, for a failed run
    bool sessionOpen = false;
    // For the flow picture: every verb issued, the LU and the session id.
    std::vector<VerbSpan> verbs;
    std::string lu;
    uint32_t sid = 0;
};

RunResult runCommands(const std::vector<Command>& cmds, const Settings& s, std::FILE* out);
// Commands read and run line by line, as a person types them.
RunResult runInteractive(std::istream& in, const ParseOptions& po, const Settings& s, std::FILE* out);

}  // namespace slitalk
