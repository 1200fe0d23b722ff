// korvan against the piped baseline (b) on Windows: one SLI session whose
// verbs signal Win32 events, and one RUI-level session whose completion
// routine writes the record into a pipe read by one thread that does the
// work and sets the application's event (bench/rui_app.h, the same code as
// on Linux). Both echo 100 bytes against dravik's standard echo host, one
// echo of each in turn, and the program prints the wall time per echo.
//
// Usage: korvan_win32_bench CLIENTS N
//   CLIENTS  k (korvan alone), b (the baseline alone) or kb (both, in turn)
//   N        echoes per client
// Run alone under WINEDEBUG=+server, the Wine server requests of a run of
// N echoes against one of 2N give the requests per echo (scripts/bench.sh
// --win32 does that).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dravik/host.h>
#include <korvan/korvan.h>

#include "bench_common.h"
#include "rui_app.h"
#include "sli_app.h"

using namespace kb;

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "k") && std::strcmp(argv[1], "b") && std::strcmp(argv[1], "kb"))) {
        std::fprintf(stderr, "usage: korvan_win32_bench k|b|kb N\n");
        return 2;
    }
    const bool withK = std::strchr(argv[1], 'k') != nullptr, withB = std::strchr(argv[1], 'b') != nullptr;
    const long n = std::atol(argv[2]);
    // The Wine server names a process by this id in its request trace.
    std::printf("process %04lx\n", static_cast<unsigned long>(GetCurrentProcessId()));
    dravik_reset();
    int line = 0;
    if (dravik_host_load_text(hostText(0).c_str(), &line) != DRAVIK_OK) {
        std::fprintf(stderr, "host text line %d not understood\n", line);
        return 1;
    }
    std::unique_ptr<SliSession> k;
    std::unique_ptr<RuiSession> b;
    if (withK) {
        k = std::make_unique<SliSession>("EK");
        if (!k->open()) {
            std::fprintf(stderr, "korvan session did not open: %s\n", k->lastCodes().c_str());
            return 1;
        }
    }
    if (withB) {
        b = std::make_unique<RuiSession>(RuiMode::Piped, "EB");
        if (!b->open()) {
            std::fprintf(stderr, "baseline session did not open\n");
            return 1;
        }
    }
    dravik_wait_idle(10000);
    std::vector<Byte> out = pattern(kEchoBytes, 3);
    Byte in[512];
    std::uint64_t kNs = 0, bNs = 0;
    for (long i = 0; i < n; ++i) {
        if (k) {
            const std::uint64_t t0 = nowNs();
            if (!k->echo(out.data(), kEchoBytes, in, sizeof in) || std::memcmp(in, out.data(), kEchoBytes) != 0) {
                std::fprintf(stderr, "korvan echo %ld failed: %s\n", i, k->lastCodes().c_str());
                return 1;
            }
            kNs += nowNs() - t0;
        }
        if (b) {
            const std::uint64_t t0 = nowNs();
            if (!b->echo(out.data(), kEchoBytes, 256)) {
                std::fprintf(stderr, "baseline echo %ld failed\n", i);
                return 1;
            }
            bNs += nowNs() - t0;
        }
    }
    if (k) std::printf("korvan: %ld echoes, %.1f us per echo\n", n, n ? double(kNs) / 1e3 / double(n) : 0.0);
    if (b) std::printf("baseline (b): %ld echoes, %.1f us per echo\n", n, n ? double(bNs) / 1e3 / double(n) : 0.0);
    if (k && b && bNs) std::printf("korvan / (b) wall: %.2f\n", double(kNs) / double(bNs));
    bool ok = true;
    if (k && !k->close()) {
        std::fprintf(stderr, "korvan close failed: %s\n", k->lastCodes().c_str());
        ok = false;
    }
    if (b && !b->close()) {
        std::fprintf(stderr, "baseline close failed\n");
        ok = false;
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
