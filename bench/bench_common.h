// Shared pieces of the benchmark programs: clocks, the application's
// completion event (an eventfd, as an SLI application on Linux uses), the
// host description every case runs against, and small statistics.
//
// The win32 benchmark (win32_echo.cpp) uses the clock, the event (there a
// Win32 event, as an SLI application on Windows uses) and the host below;
// everything that reads /proc is Linux only.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <korvan/luarec.h>

namespace kb {

using Byte = unsigned char;

#ifdef _WIN32

inline std::uint64_t nowNs() {
    static const std::uint64_t hz = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return std::uint64_t(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return std::uint64_t(t.QuadPart) / hz * 1000000000u + std::uint64_t(t.QuadPart) % hz * 1000000000u / hz;
}

// An application-owned auto-reset event: lua_post_handle of SLI, and the
// baselines' completion signal. A set that no wait has taken yet stays
// until one does; two sets before a wait are one.
class AppEvent {
public:
    AppEvent() : h_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~AppEvent() { if (h_) CloseHandle(h_); }
    AppEvent(const AppEvent&) = delete;
    AppEvent& operator=(const AppEvent&) = delete;
    HANDLE native() const { return h_; }
    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(h_); }
    void set() { SetEvent(h_); }
    // Waits up to ms for the event; false on time-out.
    bool wait(int ms = 20000) { return WaitForSingleObject(h_, DWORD(ms)) == WAIT_OBJECT_0; }
    // Forgets a set that nobody waited for.
    void drain() { WaitForSingleObject(h_, 0); }

private:
    HANDLE h_;
};

#else

inline std::uint64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// CPU time of the whole process (every thread: application, library,
// RUI service), so that work moved to another thread is still counted.
inline std::uint64_t cpuNs() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// Voluntary context switches of the process so far: each one is a thread
// that blocked and had to be woken.
inline long voluntarySwitches() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// Processor time and voluntary context switches of the calling thread
// alone: what the quiet wait below costs itself, taken off the window.
inline std::uint64_t threadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}
inline long threadVoluntarySwitches() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// Waits until every other thread of the process is blocked (not running
// and not runnable), so that what an operation left behind on the
// library's or the RUI service's threads has been done before the next
// client starts, and is charged to the operation that caused it. Reads
// each thread's state from /proc; gives up after limitMs (a thread that
// spins for ever would otherwise stop the run). The caller takes the
// wait's own processor time and switches (returned) off its window.
struct QuietCost {
    std::uint64_t cpuNs = 0;
    long switches = 0;
    bool quiet = false;
};
class QuietWatch {
public:
    QuietWatch() : dir_(opendir("/proc/self/task")), self_(static_cast<long>(gettid())) {}
    ~QuietWatch() {
        for (auto& [tid, fd] : fds_) close(fd);
        if (dir_) closedir(dir_);
    }
    QuietWatch(const QuietWatch&) = delete;
    QuietWatch& operator=(const QuietWatch&) = delete;

    QuietCost wait(int limitMs = 50) {
        QuietCost c;
        const std::uint64_t cpu0 = threadCpuNs();
        const long sw0 = threadVoluntarySwitches();
        const std::uint64_t end = nowNs() + std::uint64_t(limitMs) * 1000000u;
        while (!(c.quiet = allBlocked()) && nowNs() < end) sched_yield();
        c.cpuNs = threadCpuNs() - cpu0;
        c.switches = threadVoluntarySwitches() - sw0;
        return c;
    }

private:
    bool allBlocked() {
        if (!dir_) return true;
        rewinddir(dir_);
        bool blocked = true;
        while (dirent* e = readdir(dir_)) {
            if (e->d_name[0] == '.') continue;
            const long tid = std::atol(e->d_name);
            if (tid == self_) continue;
            int& fd = fds_[tid];
            if (fd <= 0) {
                const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
                fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) { fds_.erase(tid); continue; }
            }
            char buf[512];
            const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
            if (n <= 0) { close(fd); fds_.erase(tid); continue; }  // the thread has ended
            buf[n] = 0;
            const char* p = std::strrchr(buf, ')');
            // State R is running or runnable: that thread still has work.
            if (p && p[1] == ' ' && p[2] == 'R') { blocked = false; break; }
        }
        return blocked;
    }
    DIR* dir_;
    long self_;
    std::map<long, int> fds_;
};

// Microseconds an application thread spins on its event before it blocks
// (KORVAN_BENCH_SPIN_US, default 0: block at once).
inline unsigned spinUs() {
    static const unsigned us = [] {
        const char* v = std::getenv("KORVAN_BENCH_SPIN_US");
        return v ? static_cast<unsigned>(std::atoi(v)) : 0u;
    }();
    return us;
}

// An application-owned event: lua_post_handle of SLI, and the baselines'
// completion signal. Blocking waits, as a plain application would do,
// after the optional bounded spin.
class AppEvent {
public:
    AppEvent() : fd_(eventfd(0, EFD_CLOEXEC)) {}
    ~AppEvent() { if (fd_ >= 0) close(fd_); }
    AppEvent(const AppEvent&) = delete;
    AppEvent& operator=(const AppEvent&) = delete;
    int fd() const { return fd_; }
    std::uintptr_t handle() const { return static_cast<std::uintptr_t>(fd_); }
    void set() {
        std::uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    // Waits up to ms for the event; false on time-out. Takes every set
    // made so far.
    bool wait(int ms = 20000) { return take(ms) > 0; }
    // Waits up to ms, as wait, and returns how many sets it took (0 on
    // time-out).
    std::uint64_t take(int ms = 20000) {
        pollfd p{fd_, POLLIN, 0};
        if (const unsigned spin = spinUs()) {
            const std::uint64_t end = nowNs() + std::uint64_t(spin) * 1000;
            do {
                if (poll(&p, 1, 0) == 1) break;
            } while (nowNs() < end);
        }
        for (;;) {
            int r = poll(&p, 1, ms);
            if (r == 1) break;
            if (r == 0) return 0;
        }
        std::uint64_t n = 0;
        return read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? n : 0;
    }
    // Forgets a set that nobody waited for.
    void drain() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            std::uint64_t n = 0;
            (void)!read(fd_, &n, sizeof n);
        }
    }

private:
    int fd_;
};

#endif  // _WIN32

// RU sizes of the chained cases.
constexpr unsigned kChainBytes = 32 * 1024;
constexpr unsigned kEchoBytes = 100;
constexpr unsigned kReceiveBuffer = 64 * 1024 - 1;  // lua_max_length is 16 bits

// The host every case runs against, with no added latency unless
// KORVAN_BENCH_LATENCY asks for one (a verb that completes later keeps
// in_progress set, so a caller's look after RUI_CALL is safe at any latency).
// LU names pick the behaviour: E* echo with 256-byte RUs, S2* and S4*
// send-only with 256- and 4096-byte RUs, R* host-sent chains in 4096-byte
// RUs.
inline std::string hostText(unsigned latencyMs) {
    return "latency " + std::to_string(latencyMs) +
           "\n"
           "bind_after_init yes\n"
           "bind send 256 recv 256\n"
           "echo on\n"
           "[lu S2K]\necho off\n[lu S2A]\necho off\n[lu S2B]\necho off\n"
           "[lu S4K]\necho off\nbind send 4096 recv 256\n"
           "[lu S4A]\necho off\nbind send 4096 recv 256\n"
           "[lu S4B]\necho off\nbind send 4096 recv 256\n"
           "[lu RK]\necho off\nbind send 256 recv 4096\n"
           "[lu RA]\necho off\nbind send 256 recv 4096\n"
           "[lu RB]\necho off\nbind send 256 recv 4096\n"
           "[all]\n";
}

inline void setName(LUA_COMMON& c, const char* name) {
    std::memset(c.lua_luname, ' ', 8);
    std::size_t n = std::strlen(name);
    std::memcpy(c.lua_luname, name, n > 8 ? 8 : n);
}

inline std::vector<Byte> pattern(std::size_t n, Byte seed) {
    std::vector<Byte> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(seed + i * 7 + i / 251);
    return b;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace kb
