// slitalk: an SLI application for people. It opens a session on an LU
// through the library's public entry points, sends and receives, and shows
// both the verbs' outcomes and the SNA exchange that went over the wire.
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

std::string utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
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
        if (!o.plainError) std::fprintf(stderr, "%s", usageText());
        return kExitUsage;
    }
    if (o.help) {
        std::printf("%s", usageText());
        return kExitOk;
    }
    if (!o.hostFile.empty()) {
        int line = 0;
        int r = dravik_host_load_file(o.hostFile.c_str(), &line);
        if (r != DRAVIK_OK) {
            char why[512] = "";
            dravik_host_error(why, sizeof why);
            if (r == DRAVIK_E_SYNTAX)
                std::fprintf(stderr, "slitalk: host file %s, %s\n", o.hostFile.c_str(), why);
            else
                std::fprintf(stderr, "slitalk: host file %s %s\n", o.hostFile.c_str(),
                             *why ? why : "cannot be loaded");
            return kExitUsage;
        }
    }
    RunResult res = o.interactive ? runInteractive(std::cin, o.parse, o.run, stdout) : runCommands(o.commands, o.run, stdout);

    if (o.flow || !o.ladder.empty()) {
        std::vector<FlowRu> rus = collectFlow(o.bytes);
        attributeVerbs(rus, res.verbs);
        FlowInfo info;
        info.lu = res.lu;
        info.sid = res.sid;
        info.bytes = o.bytes;
        info.date = utcNow();
        // The session starts with its SLI_OPEN (or, failing that, its first RU).
        for (const VerbSpan& v : res.verbs)
            if (v.verb == "SLI_OPEN") { info.startUs = v.issuedUs; break; }
        if (info.startUs == 0 && !rus.empty()) info.startUs = rus.front().timeUs;
        const char* note = "";
        if (o.flow) {
            std::printf("\nflow:%s%s\n", *note ? "\n" : "", note);
            for (const std::string& l : flowTable(rus, info)) std::printf("%s\n", l.c_str());
        }
        if (!o.ladder.empty()) {
            std::ofstream f(o.ladder, std::ios::binary);
            f << ladderHtml(rus, info, note);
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
#if defined(_WIN32)
    // As a failure does: under Wine a process that ends through ExitProcess
    // while the libraries' threads still wait now and then dies of a signal
    // instead of giving its exit code.
    leave(kExitOk);
#endif
    return kExitOk;
}
