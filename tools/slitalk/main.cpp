// slitalk: an SLI application for people. It opens a session on an LU
// through the library's public entry points, sends and receives, and shows
// both the verbs' outcomes and the SNA exchange that went over the wire.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <dravik/host.h>

#include "flow.h"
#include "flowsrc.h"
#include "options.h"
#include "run.h"

using namespace slitalk;

namespace {

std::string readStdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

[[noreturn]] void leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // A failed run may leave verbs with the library; end without running
    // destructors the library's threads could race with.
#if defined(_WIN32)
    // The exit code is set before the other threads go; ExitProcess under
    // Wine now and then loses it to threads still blocked in the libraries.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string err;
    if (!parseOptions(argc, argv, o, err, readStdin)) {
        std::fprintf(stderr, "slitalk: %s\n", err.c_str());
        std::fprintf(stderr, "%s", usageText());
        return kExitUsage;
    }
    if (o.help) {
        std::printf("%s", usageText());
        return kExitOk;
    }
    if (!o.hostFile.empty()) {
        int line = 0;
        int r = dravik_host_load_file(o.hostFile.c_str(), &line);
        if (r == DRAVIK_E_SYNTAX) {
            std::fprintf(stderr, "slitalk: host file %s, line %d: not understood\n", o.hostFile.c_str(), line);
            return kExitUsage;
        }
        if (r != DRAVIK_OK) {
            std::fprintf(stderr, "slitalk: cannot load host file %s (%d)\n", o.hostFile.c_str(), r);
            return kExitUsage;
        }
    }
    RunResult res = o.interactive ? runInteractive(std::cin, o.parse, o.run, stdout) : runCommands(o.commands, o.run, stdout);

    if (o.flow || !o.ladder.empty()) {
        std::vector<FlowRu> rus = collectFlow();
        const char* note = "";
        if (o.flow) {
            std::printf("\nflow:%s%s\n%s\n", *note ? "\n" : "", note, flowHeader().c_str());
            for (size_t i = 0; i < rus.size(); ++i) std::printf("%s\n", flowLine(i + 1, rus[i]).c_str());
        }
        if (!o.ladder.empty()) {
            std::ofstream f(o.ladder, std::ios::binary);
            f << ladderHtml(rus, "slitalk: SNA exchange", note);
            if (!f) {
                std::fprintf(stderr, "slitalk: cannot write %s\n", o.ladder.c_str());
                if (res.exit == kExitOk) leave(kExitSystem);
            }
        }
    }
    if (res.exit != kExitOk) {
        std::fprintf(stderr, "slitalk: %s\n", res.reason.c_str());
        leave(res.exit);
    }
    std::fflush(stdout);
    return kExitOk;
}
