// korvan against the floor. Every case runs korvan and the two RUI-level
// baselines (rui_app.h) in the same process, one operation of each in turn
// per iteration, so a noisy machine slows all three alike. Reported per
// operation: wall time (us), process CPU time (us_cpu: every thread, the
// RUI service's included) and voluntary context switches (wakes: threads
// that blocked and had to be woken), for korvan (k_), the piped baseline
// (b_) and the direct one (a_), and the ratios k/b and k/a.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <dravik/host.h>
#include <korvan/korvan.h>
#include <platform/os.h>

#include "bench_common.h"
#include "heap_sites.h"
#include "rui_app.h"
#include "sli_app.h"

using namespace kb;

namespace {

unsigned g_latency = 0;

// The quiet watch of the calling thread.
QuietWatch& quiet() {
    thread_local QuietWatch w;
    return w;
}

// Per-variant sums over the iterations of one case. Wall time is the
// operation as its issuer sees it; processor time and wakes run on until
// the process is quiet again, so work an operation left on other threads
// (a completion still being posted, a read re-armed) is charged to it and
// not to the client measured next.
struct Tally {
    double wall = 0, cpu = 0, wakes = 0;
    int unquiet = 0;  // windows that did not become quiet within the limit
    template <class F>
    bool time(F&& op) {
        long w0 = voluntarySwitches();
        std::uint64_t c0 = cpuNs(), t0 = nowNs();
        bool ok = op();
        std::uint64_t t1 = nowNs();
        const QuietCost q = quiet().wait();
        std::uint64_t c1 = cpuNs();
        long w1 = voluntarySwitches();
        wall += double(t1 - t0) / 1e3;
        cpu += double(c1 - c0 - q.cpuNs) / 1e3;
        wakes += double(w1 - w0 - q.switches);
        unquiet += q.quiet ? 0 : 1;
        return ok;
    }
};

void report(benchmark::State& st, const Tally& k, const Tally& b, const Tally& a) {
    const double n = double(st.iterations());
    if (n == 0) return;
    auto& c = st.counters;
    c["k_us"] = k.wall / n;
    c["b_us"] = b.wall / n;
    c["a_us"] = a.wall / n;
    c["k_us_cpu"] = k.cpu / n;
    c["b_us_cpu"] = b.cpu / n;
    c["a_us_cpu"] = a.cpu / n;
    c["k_wakes"] = k.wakes / n;
    c["b_wakes"] = b.wakes / n;
    c["a_wakes"] = a.wakes / n;
    c["k_over_b"] = b.wall > 0 ? k.wall / b.wall : 0;
    c["k_over_a"] = a.wall > 0 ? k.wall / a.wall : 0;
    c["k_over_b_cpu"] = b.cpu > 0 ? k.cpu / b.cpu : 0;
    c["k_over_a_cpu"] = a.cpu > 0 ? k.cpu / a.cpu : 0;
    c["unquiet"] = double(k.unquiet + b.unquiet + a.unquiet);
}

void loadHost() {
    int line = 0;
    if (dravik_host_load_text(hostText(g_latency).c_str(), &line) != DRAVIK_OK) {
        std::fprintf(stderr, "bench: host text line %d not understood\n", line);
        std::abort();
    }
}

// One korvan session and one of each baseline on LUs named prefix+K/B/A.
struct Trio {
    std::unique_ptr<SliSession> k;
    std::unique_ptr<RuiSession> b, a;
    bool ok = false;
    explicit Trio(const std::string& prefix) {
        k = std::make_unique<SliSession>((prefix + "K").c_str());
        b = std::make_unique<RuiSession>(RuiMode::Piped, (prefix + "B").c_str());
        a = std::make_unique<RuiSession>(RuiMode::Direct, (prefix + "A").c_str());
        ok = k->open() && b->open() && a->open();
        dravik_wait_idle(10000);
        quiet().wait();
    }
    ~Trio() {
        if (!ok) return;
        k->close();
        b->close();
        a->close();
    }
};

// The echo of the three clients in turn; the korvan application spins
// spinUs microseconds on its records before it blocks.
void echoCase(benchmark::State& st, const char* tag, unsigned spinUs) {
    Trio t(tag);
    if (!t.ok) return st.SkipWithError("sessions did not open");
    t.k->setSpinUs(spinUs);
    std::vector<Byte> out = pattern(kEchoBytes, 3);
    Byte in[4096];
    Tally k, b, a;
    for (auto _ : st) {
        if (!k.time([&] { return t.k->echo(out.data(), kEchoBytes, in, sizeof in); }) ||
            std::memcmp(in, out.data(), kEchoBytes) != 0)
            return st.SkipWithError(("korvan echo failed: " + t.k->lastCodes()).c_str());
        if (!b.time([&] { return t.b->echo(out.data(), kEchoBytes, 256); }))
            return st.SkipWithError("piped baseline echo failed");
        if (!a.time([&] { return t.a->echo(out.data(), kEchoBytes, 256); }))
            return st.SkipWithError("direct baseline echo failed");
    }
    report(st, k, b, a);
}

void BM_Echo(benchmark::State& st) { echoCase(st, "E", 0); }

// The echo with the korvan application spinning range(0) microseconds on
// its records before it blocks.
void BM_EchoSpin(benchmark::State& st) { echoCase(st, "P", static_cast<unsigned>(st.range(0))); }

void BM_ChainedSend(benchmark::State& st) {
    const std::size_t ru = static_cast<std::size_t>(st.range(0));
    Trio t(ru == 256 ? "S2" : "S4");
    if (!t.ok) return st.SkipWithError("sessions did not open");
    std::vector<Byte> out = pattern(kChainBytes, 5);
    Tally k, b, a;
    for (auto _ : st) {
        bool ok = k.time([&] { return t.k->send(out.data(), kChainBytes); });
        ok = ok && b.time([&] { return t.b->send(out.data(), kChainBytes, ru); });
        ok = ok && a.time([&] { return t.a->send(out.data(), kChainBytes, ru); });
        if (!ok) return st.SkipWithError("send failed");
    }
    report(st, k, b, a);
    st.counters["rus"] = double(kChainBytes / ru);
    st.counters["k_us_per_ru"] = st.counters["k_us"] / double(kChainBytes / ru);
    st.counters["k_cpu_per_ru"] = st.counters["k_us_cpu"] / double(kChainBytes / ru);
    st.counters["b_cpu_per_ru"] = st.counters["b_us_cpu"] / double(kChainBytes / ru);
}

// Chains of 16 to 128 RUs of 256 bytes: how the cost grows with the
// number of RUs.
void BM_ChainedSendLength(benchmark::State& st) {
    const std::size_t len = static_cast<std::size_t>(st.range(0));
    Trio t("S2");
    if (!t.ok) return st.SkipWithError("sessions did not open");
    std::vector<Byte> out = pattern(len, 5);
    Tally k, b, a;
    for (auto _ : st) {
        bool ok = k.time([&] { return t.k->send(out.data(), static_cast<std::uint16_t>(len)); });
        ok = ok && b.time([&] { return t.b->send(out.data(), len, 256); });
        ok = ok && a.time([&] { return t.a->send(out.data(), len, 256); });
        if (!ok) return st.SkipWithError("send failed");
    }
    report(st, k, b, a);
    st.counters["rus"] = double(len / 256);
}

// The host sends a chain of 32 KB in RUs of 4096 bytes.
bool hostChain(std::uint32_t rsid) {
    static std::vector<Byte> data = pattern(kChainBytes, 9);
    const std::size_t ru = 4096;
    for (std::size_t off = 0; off < kChainBytes; off += ru) {
        Byte rh[3] = {static_cast<Byte>((off == 0 ? LUA_RH0_BCI : 0) | (off + ru >= kChainBytes ? LUA_RH0_ECI : 0)),
                      LUA_RH1_DR1I | LUA_RH1_ERI, 0};
        if (dravik_send(rsid, LU_NORM, nullptr, rh, data.data() + off, ru) != DRAVIK_OK) return false;
    }
    return true;
}

void BM_ChainedReceive(benchmark::State& st) {
    Trio t("R");
    if (!t.ok) return st.SkipWithError("sessions did not open");
    const std::uint32_t rk = dravik_find_session("RK"), rb = t.b->rsid(), ra = t.a->rsid();
    std::vector<Byte> buf(kReceiveBuffer), bbuf(kReceiveBuffer), abuf(kReceiveBuffer);
    t.b->setReceiveBuffer(bbuf.data(), bbuf.size());
    t.a->setReceiveBuffer(abuf.data(), abuf.size());
    Tally k, b, a;
    for (auto _ : st) {
        bool ok = k.time([&] {
            t.k->startReceive(buf.data(), static_cast<std::uint16_t>(kReceiveBuffer));
            return hostChain(rk) && t.k->finishReceive() == long(kChainBytes);
        });
        ok = ok && b.time([&] { return hostChain(rb) && t.b->receiveChain() == long(kChainBytes); });
        ok = ok && a.time([&] { return hostChain(ra) && t.a->receiveChain() == long(kChainBytes); });
        if (!ok) return st.SkipWithError("receive failed");
    }
    report(st, k, b, a);
}

void BM_SessionSetup(benchmark::State& st) {
    Tally k, b, a;
    for (auto _ : st) {
        std::string why;
        bool ok = k.time([&] {
            SliSession s("UK");
            bool r = s.open() && s.close();
            if (!r) why = s.lastCodes();
            return r;
        });
        if (!ok) return st.SkipWithError(("korvan open/close failed: " + why).c_str());
        ok = ok && b.time([&] {
            RuiSession s(RuiMode::Piped, "UB");
            return s.open() && s.close();
        });
        ok = ok && a.time([&] {
            RuiSession s(RuiMode::Direct, "UA");
            return s.open() && s.close();
        });
        if (!ok) return st.SkipWithError("open or close failed");
    }
    report(st, k, b, a);
    for (const char* v : {"k", "b", "a"}) {
        const double us = st.counters[std::string(v) + "_us"];
        st.counters[std::string(v) + "_per_s"] = us > 0 ? 1e6 / us : 0;
    }
}

// ---- many sessions, each on its own application thread -------------------------
//
// Every client's sessions are opened at the start and stay open; the run is
// cut into phases, and the three clients take turns phase by phase (korvan,
// (b), (a), korvan, ...), as the other cases alternate operations, so a
// change in the machine's load meets all three. A phase: each of a client's
// threads does its share of echoes; the phase's wall time runs from the
// start signal to the last thread's end, and after it the process is let
// become quiet, inside the client's processor-time window.

constexpr int kManyPhases = 5;

struct ManyClient;

struct ManyWorker {
    ManyClient* client = nullptr;
    int index = 0;
    os::Thread* thread = nullptr;
    std::vector<double> lat;
    bool opened = false, ok = true;
};

// A second copy of the library, loaded beside the first with
// KORVAN_STATE_MACHINES=4 in its environment (read at its load), so one run
// sets korvan with four state machines against korvan with one. Null when
// it cannot be loaded.
SliFn fourMachineSli() {
    static SliFn fn = []() -> SliFn {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&SLI), &info) == 0 || info.dli_fname == nullptr) return nullptr;
        // A copy under another name: the same path would give the same library.
        char copy[] = "/tmp/korvan_sm4_XXXXXX";
        const int fd = mkstemp(copy);
        if (fd < 0) return nullptr;
        std::FILE* in = std::fopen(info.dli_fname, "rb");
        std::FILE* out = fdopen(fd, "wb");
        bool ok = in != nullptr && out != nullptr;
        char buf[65536];
        for (std::size_t n; ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) ok = std::fwrite(buf, 1, n, out) == n;
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        if (!ok) return nullptr;
        setenv("KORVAN_STATE_MACHINES", "4", 1);
        void* h = dlopen(copy, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        unsetenv("KORVAN_STATE_MACHINES");
        unlink(copy);
        return h ? reinterpret_cast<SliFn>(dlsym(h, "SLI")) : nullptr;
    }();
    return fn;
}

struct ManyClient {
    int variant = 0;  // 0 korvan, 1 piped, 2 direct, 3 korvan with four state machines
    int rounds = 0;   // echoes per thread and phase
    std::vector<ManyWorker> workers;
    std::mutex m;
    std::condition_variable cv;
    int generation = 0, finished = 0, ready = 0;
    bool stop = false;
    double wallUs = 0, cpuUs = 0;
};

void manyWorkerMain(void* arg) {
    auto* w = static_cast<ManyWorker*>(arg);
    ManyClient& c = *w->client;
    char name[9];
    std::snprintf(name, sizeof name, "M%c%05u", "KBAF"[c.variant], static_cast<unsigned>(w->index) % 100000u);
    std::vector<Byte> out = pattern(kEchoBytes, Byte(w->index));
    Byte in[512];
    std::unique_ptr<SliSession> k;
    std::unique_ptr<RuiSession> r;
    if (c.variant == 0 || c.variant == 3) {
        k = c.variant == 0 ? std::make_unique<SliSession>(name) : std::make_unique<SliSession>(name, fourMachineSli());
        w->opened = k->open();
    } else {
        r = std::make_unique<RuiSession>(c.variant == 1 ? RuiMode::Piped : RuiMode::Direct, name);
        w->opened = r->open();
    }
    if (!w->opened) {
        if (k) std::fprintf(stderr, "bench: %s did not open: %s\n", name, k->lastCodes().c_str());
        else std::fprintf(stderr, "bench: %s did not open\n", name);
        w->ok = false;
    }
    int seen = 0;
    {
        std::lock_guard<std::mutex> g(c.m);
        ++c.ready;
    }
    c.cv.notify_all();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(c.m);
            c.cv.wait(g, [&] { return c.stop || c.generation != seen; });
            if (c.stop) break;
            seen = c.generation;
        }
        for (int i = 0; w->ok && i < c.rounds; ++i) {
            std::uint64_t t0 = nowNs();
            bool ok = k ? k->echo(out.data(), kEchoBytes, in, sizeof in) : r->echo(out.data(), kEchoBytes, 256);
            w->lat.push_back(double(nowNs() - t0) / 1e3);
            if (!ok) {
                if (k) std::fprintf(stderr, "bench: %s echo %d failed: %s\n", name, i, k->lastCodes().c_str());
                else std::fprintf(stderr, "bench: %s echo %d failed\n", name, i);
                w->ok = false;
            }
        }
        {
            std::lock_guard<std::mutex> g(c.m);
            ++c.finished;
        }
        c.cv.notify_all();
    }
    if (w->opened) {
        if (k) k->close(); else r->close();
    }
}

struct ManyResult {
    double perSecond = 0, p99 = 0, cpuPerRound = 0;
    bool ok = false;
};

// Opens sessions sessions of the client and waits until each has opened.
void startClient(ManyClient& c, int variant, int sessions, int rounds) {
    c.variant = variant;
    c.rounds = rounds;
    c.workers.resize(std::size_t(sessions));
    for (int i = 0; i < sessions; ++i) {
        ManyWorker& w = c.workers[std::size_t(i)];
        w.client = &c;
        w.index = i;
        w.lat.reserve(std::size_t(rounds) * kManyPhases);
        if (os::threadCreate(manyWorkerMain, &w, 256 * 1024, &w.thread) != 0) std::abort();
    }
    std::unique_lock<std::mutex> g(c.m);
    c.cv.wait_for(g, std::chrono::seconds(120), [&] { return c.ready == sessions; });
}

// One phase of the client: every thread does its rounds.
void runPhase(ManyClient& c) {
    const std::uint64_t c0 = cpuNs(), t0 = nowNs();
    {
        std::lock_guard<std::mutex> g(c.m);
        c.finished = 0;
        ++c.generation;
    }
    c.cv.notify_all();
    {
        std::unique_lock<std::mutex> g(c.m);
        c.cv.wait(g, [&] { return c.finished == int(c.workers.size()); });
    }
    const std::uint64_t t1 = nowNs();
    const QuietCost q = quiet().wait();
    c.wallUs += double(t1 - t0) / 1e3;
    c.cpuUs += double(cpuNs() - c0 - q.cpuNs) / 1e3;
}

ManyResult stopClient(ManyClient& c) {
    {
        std::lock_guard<std::mutex> g(c.m);
        c.stop = true;
    }
    c.cv.notify_all();
    for (auto& w : c.workers) os::threadJoin(w.thread);
    ManyResult res;
    res.ok = true;
    std::vector<double> all;
    for (auto& w : c.workers) {
        res.ok = res.ok && w.ok;
        all.insert(all.end(), w.lat.begin(), w.lat.end());
    }
    res.perSecond = c.wallUs > 0 ? double(all.size()) / (c.wallUs / 1e6) : 0;
    res.p99 = percentile(all, 0.99);
    res.cpuPerRound = all.empty() ? 0 : c.cpuUs / double(all.size());
    return res;
}

// The clients named by variants, sessions threads each, about 20,000 round
// trips per client, phase by phase in turn.
std::vector<ManyResult> runMany(const std::vector<int>& variants, int sessions) {
    const int perThread = std::max(kManyPhases * 20, 20000 / sessions);
    const int rounds = std::max(1, perThread / kManyPhases);
    std::vector<std::unique_ptr<ManyClient>> clients;
    for (int v : variants) {
        clients.push_back(std::make_unique<ManyClient>());
        startClient(*clients.back(), v, sessions, rounds);
    }
    dravik_wait_idle(10000);
    quiet().wait();
    for (int p = 0; p < kManyPhases; ++p)
        for (auto& c : clients) runPhase(*c);
    std::vector<ManyResult> out;
    for (auto& c : clients) out.push_back(stopClient(*c));
    return out;
}

// With a second argument of 4: korvan with four state machines (k4) beside
// korvan with one, (b) and (a), all four in turn.
void BM_ManySessions(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const bool four = st.range(1) == 4;
    if (four && fourMachineSli() == nullptr) return st.SkipWithError("second copy of libkorvan not loaded");
    ManyResult k, b, a, k4;
    for (auto _ : st) {
        std::vector<ManyResult> r = runMany(four ? std::vector<int>{0, 3, 1, 2} : std::vector<int>{0, 1, 2}, n);
        k = r[0];
        if (four) {
            k4 = r[1], b = r[2], a = r[3];
        } else {
            b = r[1], a = r[2];
        }
        if (!k.ok || !b.ok || !a.ok || (four && !k4.ok)) return st.SkipWithError("a session failed");
    }
    if (four) {
        auto& c = st.counters;
        c["k4_rt_per_s"] = k4.perSecond;
        c["k4_p99_us"] = k4.p99;
        c["k4_cpu_per_rt_us"] = k4.cpuPerRound;
        c["k4_tput_over_k"] = k.perSecond > 0 ? k4.perSecond / k.perSecond : 0;
        c["k4_tput_over_a"] = a.perSecond > 0 ? k4.perSecond / a.perSecond : 0;
    }
    auto& c = st.counters;
    c["k_rt_per_s"] = k.perSecond;
    c["b_rt_per_s"] = b.perSecond;
    c["a_rt_per_s"] = a.perSecond;
    c["k_p99_us"] = k.p99;
    c["b_p99_us"] = b.p99;
    c["a_p99_us"] = a.p99;
    c["k_cpu_per_rt_us"] = k.cpuPerRound;
    c["b_cpu_per_rt_us"] = b.cpuPerRound;
    c["a_cpu_per_rt_us"] = a.cpuPerRound;
    c["k_tput_over_b"] = b.perSecond > 0 ? k.perSecond / b.perSecond : 0;
    c["k_tput_over_a"] = a.perSecond > 0 ? k.perSecond / a.perSecond : 0;
}

// ---- tracing off against a build without trace calls ----------------------------

SliFn noTraceSli() {
    static SliFn fn = [] () -> SliFn {
        const char* dir = std::getenv("KORVAN_BENCH_DIR");
        std::string path = std::string(dir ? dir : ".") + "/libkorvan_notrace.so";
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (!h) return nullptr;
        return reinterpret_cast<SliFn>(dlsym(h, "SLI"));
    }();
    return fn;
}

void BM_Tracing(benchmark::State& st) {
    SliFn other = noTraceSli();
    if (!other) return st.SkipWithError("libkorvan_notrace.so not found (set KORVAN_BENCH_DIR)");
    SliSession k("TK"), n("TN", other);
    if (!k.open() || !n.open()) return st.SkipWithError("sessions did not open");
    dravik_wait_idle(10000);
    std::vector<Byte> out = pattern(kEchoBytes, 3);
    Byte in[512];
    Tally tk, tn;
    for (auto _ : st) {
        bool ok = tk.time([&] { return k.echo(out.data(), kEchoBytes, in, sizeof in); });
        ok = ok && tn.time([&] { return n.echo(out.data(), kEchoBytes, in, sizeof in); });
        if (!ok) return st.SkipWithError("echo failed");
    }
    k.close();
    n.close();
    const double it = double(st.iterations());
    st.counters["off_us"] = tk.wall / it;
    st.counters["none_us"] = tn.wall / it;
    st.counters["off_us_cpu"] = tk.cpu / it;
    st.counters["none_us_cpu"] = tn.cpu / it;
    st.counters["off_over_none"] = tn.wall > 0 ? tk.wall / tn.wall : 0;
    st.counters["off_over_none_cpu"] = tn.cpu > 0 ? tk.cpu / tn.cpu : 0;
}

// ---- scale: as many sessions open at once as the library takes ---------------------

struct ScaleOpen {
    alignas(8) LUA_VERB_RECORD rec{};
};
std::atomic<int> g_scaleDone{0};
os::Event* g_scaleEvent = nullptr;
void LUA_ENTRY onScaleDone(LUA_VERB_RECORD*) {
    g_scaleDone.fetch_add(1);
    os::eventSet(g_scaleEvent);
}

// The scale window's live heap by site, per open session: heap bytes
// (allocator chunks) as heap_<site>, bytes asked for as asked_<site>, blocks
// as blocks_<site>. heap_sites_sum against mallinfo2's growth over the same
// window (heap_mallinfo, mmapped blocks included): they differ by the
// blocks from before the window it freed (heap_old_freed) and by what the
// allocator keeps in its thread caches.
void siteCounters(benchmark::State& st, const heap::Totals& t, int open, double mallinfoGrowth) {
    auto& c = st.counters;
    if (!heap::active() || open <= 0) {
        c["heap_sites_active"] = 0;
        return;
    }
    double sum = 0;
    for (int s = 0; s < heap::kSites; ++s) {
        const std::string n = heap::siteName(s);
        c["heap_" + n] = double(t.chunk[s]) / open;
        c["asked_" + n] = double(t.asked[s]) / open;
        c["blocks_" + n] = double(t.blocks[s]) / open;
        sum += double(t.chunk[s]);
    }
    c["heap_sites_active"] = 1;
    c["heap_sites_sum"] = sum / open;
    c["heap_old_freed"] = double(t.oldFreed) / open;
    c["heap_mallinfo"] = mallinfoGrowth / open;
    c["heap_sites_overflow"] = t.overflow ? 1 : 0;
    // KORVAN_BENCH_HEAP_SIZES=1: what each site's bytes are made of.
    if (const char* v = std::getenv("KORVAN_BENCH_HEAP_SIZES"); v && *v == '1')
        for (int s = 0; s < heap::kSites; ++s) {
            std::fprintf(stderr, "heap %s, live blocks of %d sessions:", heap::siteName(s), open);
            for (const auto& [size, n] : heap::sizes(s)) std::fprintf(stderr, " %zu x %zu B;", n, size);
            std::fprintf(stderr, "\n");
        }
}

void BM_Scale(benchmark::State& st) {
    const int want = static_cast<int>(st.range(0));
    for (auto _ : st) {
        // An empty write log in the host (it keeps what every case wrote),
        // so that the heap grows by the sessions alone.
        dravik_reset();
        loadHost();
        g_scaleEvent = os::eventCreate(false, false);
        g_scaleDone = 0;
        SliSession probe("ZPROBE");
        malloc_trim(0);
        const struct mallinfo2 mi0 = mallinfo2();
        const std::size_t heap0 = mi0.uordblks;
        heap::open();
        if (!probe.open()) return st.SkipWithError("first session did not open");
        std::vector<std::unique_ptr<ScaleOpen>> opens;
        opens.reserve(std::size_t(want));
        int inCall = 0;
        std::uint32_t firstFail = 0;
        std::uint16_t failPrim = 0;
        for (int i = 1; i < want; ++i) {
            auto o = std::make_unique<ScaleOpen>();
            LUA_COMMON& c = o->rec.common;
            c.lua_verb = LUA_VERB;
            c.lua_opcode = SLI_OPEN;
            c.lua_verb_length = LUA_OPEN_MIN_LENGTH + 4;
            char name[9];
            std::snprintf(name, sizeof name, "Z%07u", static_cast<unsigned>(i) % 10000000u);
            setName(c, name);
            c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onScaleDone);
            o->rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
            SLI_CALL(&o->rec);
            if (!(c.lua_flag2 & LUA_FLAG2_IN_PROGRESS)) {
                ++inCall;
                if (!firstFail) {
                    firstFail = static_cast<std::uint32_t>(i + 1);
                    failPrim = c.lua_prim_rc;
                    std::fprintf(stderr, "bench: session %d refused at once: %04X/%08X\n", i + 1, c.lua_prim_rc,
                                 c.lua_sec_rc);
                }
            }
            opens.push_back(std::move(o));
        }
        const int async = (want - 1) - inCall;
        const std::uint64_t end = nowNs() + 300'000'000'000ull;
        while (g_scaleDone.load() < async && nowNs() < end) os::eventWait(g_scaleEvent, 1000);
        // The reading is of idle sessions: the service has nothing left to
        // deliver AND korvan has handled all it delivered. A completion
        // still in a state-machine pipe keeps its session's record pool, so
        // the service being idle is not enough. Quiet (every other thread
        // blocked, the pipes read dry) three times in a row with the
        // service idle each time, so that a thread caught between being
        // woken and running is not taken for done.
        int quietInRow = 0;
        int settleRounds = 0;
        const std::uint64_t settleEnd = nowNs() + 60'000'000'000ull;
        while (quietInRow < 3 && nowNs() < settleEnd) {
            ++settleRounds;
            const bool idle = dravik_wait_idle(30000) == DRAVIK_OK;
            const bool calm = quiet().wait(1000).quiet;
            quietInRow = idle && calm ? quietInRow + 1 : 0;
        }
        st.counters["settled"] = quietInRow >= 3 ? 1 : 0;
        st.counters["settle_rounds"] = settleRounds;
        int open = 1;
        for (auto& o : opens)
            if ((o->rec.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) && o->rec.common.lua_prim_rc == LUA_OK) ++open;
        const heap::Totals sites = heap::close();
        const struct mallinfo2 mi1 = mallinfo2();
        const std::size_t heap1 = mi1.uordblks;
        // One echo of the first session while the others idle.
        std::vector<Byte> out = pattern(kEchoBytes, 3);
        Byte in[512];
        std::vector<double> lat;
        for (int i = 0; i < 200; ++i) {
            std::uint64_t t0 = nowNs();
            if (!probe.echo(out.data(), kEchoBytes, in, sizeof in)) break;
            lat.push_back(double(nowNs() - t0) / 1e3);
        }
        st.counters["wanted"] = want;
        st.counters["open"] = open;
        st.counters["refused_at"] = firstFail;
        st.counters["refused_prim"] = failPrim;
        st.counters["heap_bytes_per_session"] = open > 0 ? (double(heap1) - double(heap0)) / open : 0;
        siteCounters(st, sites, open, double(mi1.uordblks + mi1.hblkhd) - double(mi0.uordblks + mi0.hblkhd));
        st.counters["idle_others_echo_us"] = percentile(lat, 0.5);
        st.counters["idle_others_echo_p99_us"] = percentile(lat, 0.99);
        // Abnormal close of everything that opened, all at once.
        g_scaleDone = 0;
        int closing = 0;
        const std::uint64_t closeStart = nowNs();
        std::vector<std::unique_ptr<ScaleOpen>> closes;
        for (auto& o : opens) {
            if (!((o->rec.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) && o->rec.common.lua_prim_rc == LUA_OK)) continue;
            auto c = std::make_unique<ScaleOpen>();
            c->rec.common = o->rec.common;
            LUA_COMMON& x = c->rec.common;
            x.lua_opcode = SLI_CLOSE;
            x.lua_verb_length = LUA_CLOSE_LENGTH;
            x.lua_prim_rc = 0;
            x.lua_sec_rc = 0;
            x.lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
            x.lua_flag2 = 0;
            std::memset(x.lua_resv56, 0, sizeof x.lua_resv56);
            SLI_CALL(&c->rec);
            if (x.lua_flag2 & LUA_FLAG2_IN_PROGRESS) ++closing;
            closes.push_back(std::move(c));
        }
        const std::uint64_t end2 = nowNs() + 300'000'000'000ull;
        while (g_scaleDone.load() < closing && nowNs() < end2) os::eventWait(g_scaleEvent, 1000);
        st.counters["closes_in_progress"] = closing;
        st.counters["closes_signalled"] = g_scaleDone.load();
        st.counters["close_all_ms"] = double(nowNs() - closeStart) / 1e6;
        probe.close();
        KorvanCleanup();
        dravik_wait_idle(30000);
        os::eventClose(g_scaleEvent);
    }
}

}  // namespace

BENCHMARK(BM_Echo)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_EchoSpin)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ChainedSend)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ChainedSendLength)->Arg(4096)->Arg(8192)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ChainedReceive)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ManySessions)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManySessions)->Args({16, 4})->Args({64, 4})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tracing)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_Scale)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Calls fn(thread id, contents of /proc/self/task/<id>/<file>) for every
// thread of the process.
template <class F>
void forEachThread(const char* file, F&& fn) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/" + file;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            std::string text;
            char buf[1024];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
            fn(std::atol(e->d_name), text);
        }
    }
    closedir(d);
}

// Voluntary context switches of every thread of the process, by thread id.
std::vector<std::pair<long, long>> threadSwitches() {
    std::vector<std::pair<long, long>> out;
    forEachThread("status", [&](long tid, const std::string& text) {
        const std::size_t at = text.find("voluntary_ctxt_switches:");
        if (at != std::string::npos && (at == 0 || text[at - 1] == '\n'))
            out.emplace_back(tid, std::atol(text.c_str() + at + 24));
    });
    return out;
}

// Processor time (clock ticks, user and system) of every thread, by id.
std::vector<std::pair<long, long>> threadTicks() {
    std::vector<std::pair<long, long>> out;
    forEachThread("stat", [&](long tid, const std::string& text) {
        // Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
        const std::size_t p = text.rfind(')');
        long ut = 0, st = 0;
        if (p != std::string::npos &&
            std::sscanf(text.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &ut, &st) == 2)
            out.emplace_back(tid, ut + st);
    });
    return out;
}

// One client alone, n times, for a profiler: "--profile echo|send256|send4096|echo-b|echo-a n"
// (korvan, or baseline (b) or (a) for the echo), or "--profile many-k|many-b|many-a n" (n
// sessions on their own threads doing echo).
int profileRun(const std::string& what, int n) {
    if (what.rfind("many-", 0) == 0 && what.size() == 6) {
        // n sessions, each on its own thread, echo in a loop.
        const int variant = what[5] == 'k' ? 0 : what[5] == 'b' ? 1 : 2;
        // One session open throughout keeps the library's state-machine
        // thread alive from the first look to the last.
        SliSession keep("PKEEP");
        if (variant == 0 && !keep.open()) return 1;
        const auto t0 = threadTicks();
        const std::uint64_t w0 = nowNs();
        ManyResult r = runMany({variant}, n)[0];
        const double secs = double(nowNs() - w0) / 1e9;
        const double hz = double(sysconf(_SC_CLK_TCK));
        // Busy threads that outlive the run (the library's state-machine
        // thread, the RUI service's threads): share of one processor.
        for (const auto& [tid, now] : threadTicks()) {
            long before = 0;
            for (const auto& [t, b] : t0)
                if (t == tid) before = b;
            if ((now - before) / hz / secs > 0.05)
                std::printf("  thread %ld: %.0f%% of a processor\n", tid, 100.0 * double(now - before) / hz / secs);
        }
        if (variant == 0) keep.close();
        std::printf("%s x%d sessions: %.0f round trips/s, p99 %.0f us, %.1f us cpu per round trip%s\n", what.c_str(),
                    n, r.perSecond, r.p99, r.cpuPerRound,
                    r.ok ? "" : " (a session failed)");
        return r.ok ? 0 : 1;
    }
    if (what == "echo-b" || what == "echo-a") {
        RuiSession r(what == "echo-b" ? RuiMode::Piped : RuiMode::Direct, "PB");
        if (!r.open()) return 1;
        dravik_wait_idle(10000);
        std::vector<Byte> out = pattern(kEchoBytes, 3);
        const auto per0 = threadSwitches();
        const std::uint64_t t0 = nowNs(), c0 = cpuNs();
        for (int i = 0; i < n; ++i)
            if (!r.echo(out.data(), kEchoBytes, 256)) return 1;
        std::printf("%s x%d: %.1f us wall, %.1f us cpu\n", what.c_str(), n, double(nowNs() - t0) / 1e3 / n,
                    double(cpuNs() - c0) / 1e3 / n);
        const long self = static_cast<long>(getpid());
        for (const auto& [tid, now] : threadSwitches()) {
            long before = 0;
            for (const auto& [t1, v0] : per0)
                if (t1 == tid) before = v0;
            if (now - before > 0)
                std::printf("  thread %ld%s: %.2f wakes per operation\n", tid, tid == self ? " (application)" : "",
                            double(now - before) / n);
        }
        r.close();
        return 0;
    }
    const bool echo = what == "echo";
    SliSession s(echo ? "PE" : what == "send256" ? "S2K" : "S4K");
    if (!s.open()) return 1;
    dravik_wait_idle(10000);
    std::vector<Byte> out = pattern(echo ? kEchoBytes : kChainBytes, 3);
    Byte in[512];
    const std::uint64_t t0 = nowNs(), c0 = cpuNs();
    const long w0 = voluntarySwitches();
    const auto per0 = threadSwitches();
    for (int i = 0; i < n; ++i) {
        bool ok = echo ? s.echo(out.data(), kEchoBytes, in, sizeof in)
                       : s.send(out.data(), static_cast<std::uint16_t>(kChainBytes));
        if (!ok) return 1;
    }
    std::printf("%s x%d: %.1f us wall, %.1f us cpu, %.2f wakes per operation\n", what.c_str(), n,
                double(nowNs() - t0) / 1e3 / n, double(cpuNs() - c0) / 1e3 / n,
                double(voluntarySwitches() - w0) / n);
    // Which threads block: the application (the main thread), the
    // library's state-machine thread, the RUI service's threads.
    const long self = static_cast<long>(getpid());
    for (const auto& [tid, now] : threadSwitches()) {
        long before = 0;
        for (const auto& [t0, v0] : per0)
            if (t0 == tid) before = v0;
        if (now - before > 0)
            std::printf("  thread %ld%s: %.2f wakes per operation\n", tid, tid == self ? " (application)" : "",
                        double(now - before) / n);
    }
    s.close();
    return 0;
}

int main(int argc, char** argv) {
    if (const char* l = std::getenv("KORVAN_BENCH_LATENCY")) g_latency = static_cast<unsigned>(std::atoi(l));
    dravik_reset();
    loadHost();
    if (argc == 4 && std::string(argv[1]) == "--profile") return profileRun(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
