// The OS layer on Linux (POSIX plus a few Linux calls). Mirrors os_win32.cpp
// name for name. Error codes are the Windows numbers where the layer makes
// one up (os.h), otherwise errno, with ENOMEM reported as kErrNoMemory.
// The window-message functions live in kvq_posix.cpp with the queues.
#include "platform/os.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace os {

namespace {

constexpr u32 kErrModNotFound = 126;     // ERROR_MOD_NOT_FOUND
constexpr u32 kErrProcNotFound = 127;    // ERROR_PROC_NOT_FOUND

thread_local u32 t_lastError = 0;

u32 mapErrno(int e) { return e == ENOMEM ? kErrNoMemory : static_cast<u32>(e); }

// Records errno as the thread's last error and returns the code.
u32 failErrno(int e) {
    t_lastError = mapErrno(e);
    return t_lastError;
}

}  // namespace

// --- errors -------------------------------------------------------------------

u32 lastError() { return t_lastError; }
void setLastError(u32 code) { t_lastError = code; }

// --- recursive critical section ----------------------------------------------

struct CritSec {
    pthread_mutex_t m;
};

// A recursive pthread mutex.
CritSec* critCreate() {
    if (faultPoint()) return nullptr;
    auto* cs = new (std::nothrow) CritSec;
    if (!cs) {
        failErrno(ENOMEM);
        return nullptr;
    }
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&cs->m, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
        delete cs;
        failErrno(rc);
        return nullptr;
    }
    return cs;
}

void critDelete(CritSec* cs) {
    if (!cs) return;
    pthread_mutex_destroy(&cs->m);
    delete cs;
}

void critEnter(CritSec* cs) { pthread_mutex_lock(&cs->m); }
bool critTryEnter(CritSec* cs) { return pthread_mutex_trylock(&cs->m) == 0; }
void critLeave(CritSec* cs) { pthread_mutex_unlock(&cs->m); }

// --- events ---------------------------------------------------------------------

// A flag under a mutex with a condition variable on the monotonic clock.
struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool manual;
    bool set;
};

Event* eventCreate(bool manualReset, bool initiallySet) {
    if (faultPoint()) return nullptr;
    auto* ev = new (std::nothrow) Event;
    if (!ev) {
        failErrno(ENOMEM);
        return nullptr;
    }
    ev->manual = manualReset;
    ev->set = initiallySet;
    return ev;
}

void eventClose(Event* ev) { delete ev; }

// A manual event releases every waiter; an auto event wakes one, which
// takes the signal.
bool eventSet(Event* ev) {
    if (faultPoint()) return false;
    if (!ev) {
        t_lastError = kErrInvalidHandle;
        return false;
    }
    // Notified under the lock: a waiter may close the event as soon as it
    // wakes, and the setter must be done with it by then.
    std::lock_guard<std::mutex> g(ev->m);
    ev->set = true;
    if (ev->manual)
        ev->cv.notify_all();
    else
        ev->cv.notify_one();
    return true;
}

bool eventReset(Event* ev) {
    if (faultPoint()) return false;
    if (!ev) {
        t_lastError = kErrInvalidHandle;
        return false;
    }
    std::lock_guard<std::mutex> g(ev->m);
    ev->set = false;
    return true;
}

Wait eventWait(Event* ev, u32 timeoutMs) {
    if (faultPoint()) return Wait::Failed;
    if (!ev) {
        t_lastError = kErrInvalidHandle;
        return Wait::Failed;
    }
    std::unique_lock<std::mutex> g(ev->m);
    if (timeoutMs == kInfinite) {
        ev->cv.wait(g, [ev] { return ev->set; });
    } else {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!ev->cv.wait_until(g, until, [ev] { return ev->set; })) return Wait::Timeout;
    }
    if (!ev->manual) ev->set = false;
    return Wait::Signalled;
}

// The handle is an eventfd descriptor; adding 1 to its counter wakes the
// application's read or poll. 0 is refused as Windows refuses a null
// handle: it is standard input, never an event the application made.
bool appEventSet(std::uintptr_t handle) {
    if (faultPoint()) return false;
    if (handle == 0 || handle > static_cast<std::uintptr_t>(INT_MAX)) {
        t_lastError = kErrInvalidHandle;
        return false;
    }
    const std::uint64_t one = 1;
    for (;;) {
        ssize_t n = ::write(static_cast<int>(handle), &one, sizeof one);
        if (n == static_cast<ssize_t>(sizeof one)) return true;
        if (n < 0 && errno == EINTR) continue;
        // A non-blocking eventfd at its maximum count is signalled already.
        if (n < 0 && errno == EAGAIN) return true;
        failErrno(n < 0 ? errno : EIO);
        return false;
    }
}

// --- anonymous pipe of pointer-sized frames -------------------------------------

struct Pipe {
    int rd;
    int wr;
};

constexpr int kPipeBytes = 256 * 1024;

u32 pipeCreate(Pipe** out) {
    *out = nullptr;
    if (faultPoint()) return t_lastError;
    auto* p = new (std::nothrow) Pipe;
    if (!p) return failErrno(ENOMEM);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        delete p;
        return failErrno(errno);
    }
    p->rd = fds[0];
    p->wr = fds[1];
    // Room for every frame that can be outstanding at once, so a writer
    // (even the reading thread itself) does not block on a full pipe; best
    // effort, the default size still works.
    ::fcntl(p->wr, F_SETPIPE_SZ, kPipeBytes);
    *out = p;
    return 0;
}

// A frame is far below PIPE_BUF, so the kernel writes it in one piece even
// with several writers.
u32 pipeWrite(Pipe* p, void* frame) {
    static_assert(sizeof frame <= PIPE_BUF);
    if (faultPoint()) return t_lastError;
    if (!p || p->wr < 0) {
        t_lastError = kErrInvalidHandle;
        return kErrInvalidHandle;
    }
    for (;;) {
        ssize_t n = ::write(p->wr, &frame, sizeof frame);
        if (n == static_cast<ssize_t>(sizeof frame)) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            t_lastError = kErrBrokenPipe;
            return kErrBrokenPipe;
        }
        return failErrno(n < 0 ? errno : EIO);
    }
}

u32 pipeRead(Pipe* p, void** frame) {
    if (faultPoint()) return t_lastError;
    if (!p || p->rd < 0) {
        t_lastError = kErrInvalidHandle;
        return kErrInvalidHandle;
    }
    unsigned char buf[sizeof(void*)];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(p->rd, buf + got, sizeof buf - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Write end closed and nothing (or half a frame) left.
            t_lastError = kErrBrokenPipe;
            return kErrBrokenPipe;
        } else if (errno != EINTR) {
            return failErrno(errno);
        }
    }
    std::memcpy(frame, buf, sizeof buf);
    return 0;
}

bool pipeWaitReadable(Pipe* p, u32 timeoutMs) {
    if (!p || p->rd < 0) return true;
    struct pollfd f = {p->rd, POLLIN, 0};
    const int ms = timeoutMs == kInfinite ? -1 : static_cast<int>(std::min<u32>(timeoutMs, INT_MAX));
    const int n = ::poll(&f, 1, ms);
    // Interrupted: counted as the time running out; the caller looks again.
    return n > 0 || (n < 0 && errno != EINTR);
}

// No pipeWrite may run on p while this closes the write end.
void pipeCloseWrite(Pipe* p) {
    if (!p || p->wr < 0) return;
    ::close(p->wr);
    p->wr = -1;
}

void pipeClose(Pipe* p) {
    if (!p) return;
    pipeCloseWrite(p);
    if (p->rd >= 0) ::close(p->rd);
    delete p;
}

// --- threads -----------------------------------------------------------------------

struct Thread {
    pthread_t id;
};

namespace {

struct ThreadStart {
    ThreadFn fn;
    void* arg;
};

void* threadMain(void* raw) {
    // Freed before fn runs, so threadExit inside fn leaks nothing.
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.fn(start.arg);
    return nullptr;
}

// glibc carves the static TLS of every loaded module out of the thread's
// stack; it can be large (a sanitizer runtime keeps its thread state there),
// so it is added to the request to leave the caller the stack it asked for.
std::size_t staticTlsSize() {
    static const std::size_t size = [] {
        std::size_t total = 0;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) {
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_TLS)
                        *static_cast<std::size_t*>(data) += info->dlpi_phdr[i].p_memsz;
                return 0;
            },
            &total);
        return total;
    }();
    return size;
}

}  // namespace

// The stack size is the usable stack: the static TLS is added, and the sum
// rounded up to whole pages and to PTHREAD_STACK_MIN, which
// pthread_attr_setstacksize would otherwise refuse.
u32 threadCreate(ThreadFn fn, void* arg, std::size_t stackSize, Thread** out) {
    *out = nullptr;
    if (faultPoint()) return t_lastError;
    auto* t = new (std::nothrow) Thread;
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!t || !start) {
        delete t;
        delete start;
        return failErrno(ENOMEM);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = 0;
    if (stackSize != 0) {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t pg = page > 0 ? static_cast<std::size_t>(page) : 4096;
        std::size_t tls = staticTlsSize();
        std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
        if (size > SIZE_MAX - pg - tls) {
            rc = EINVAL;
        } else {
            size = (size + tls + pg - 1) / pg * pg;
            rc = pthread_attr_setstacksize(&attr, size);
        }
    }
    if (rc == 0) rc = pthread_create(&t->id, &attr, threadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete t;
        delete start;
        return failErrno(rc == EAGAIN ? ENOMEM : rc);
    }
    *out = t;
    return 0;
}

void threadJoin(Thread* t) {
    if (!t) return;
    pthread_join(t->id, nullptr);
    delete t;
}

void threadDetach(Thread* t) {
    if (!t) return;
    pthread_detach(t->id);
    delete t;
}

void threadExit(u32) { pthread_exit(nullptr); }

// The process and thread ids are system calls each time; both are asked
// for on every verb (the memory probes, the RUI service's bookkeeping), so
// they are kept, and forgotten in the child of a fork, where both change.
namespace {
std::atomic<pid_t> g_pid{0};
thread_local u32 t_tid = 0;
void forgetIds() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}
const int g_forkHook = pthread_atfork(nullptr, nullptr, forgetIds);
}  // namespace

pid_t selfPid() {
    pid_t p = g_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        p = ::getpid();
        g_pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

u32 currentThreadId() {
    if (t_tid == 0) t_tid = static_cast<u32>(::syscall(SYS_gettid));
    return t_tid;
}

// --- time ----------------------------------------------------------------------------

void sleepMs(u32 ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// --- private profile files -----------------------------------------------------------

namespace {

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

bool sameName(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

// Reads one line of any length; false at end of file with nothing read.
bool readLine(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

// The value of key in [section] (first occurrence of each), or false.
bool profileValue(std::FILE* f, const char* section, const char* key, std::string& value) {
    std::string line;
    bool inSection = false;
    bool first = true;
    while (readLine(f, line)) {
        if (first) {
            first = false;
            if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        }
        std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            std::size_t close = t.find(']');
            std::string name = trim(t.substr(1, close == std::string::npos ? std::string::npos
                                                                            : close - 1));
            inSection = sameName(name, section);
            continue;
        }
        if (!inSection) continue;
        std::size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (!sameName(trim(t.substr(0, eq)), key)) continue;
        value = trim(t.substr(eq + 1));
        // A quoted value loses its quotes, as the Windows reader does.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
            value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

// Leading sign and decimal digits; false when no digit comes first.
bool parseProfileInt(const std::string& s, unsigned& out) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    unsigned v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10u + unsigned(s[i] - '0');
    out = neg ? 0u - v : v;
    return true;
}

std::FILE* openIn(const std::string& dir, const char* file) {
    std::string path = dir.empty() ? std::string(file) : dir + "/" + file;
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f) return f;
    // Windows names are case-blind: LUMECFG.INI may be lumecfg.ini here.
    std::string lower(file);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == file) return nullptr;
    path = dir.empty() ? lower : dir + "/" + lower;
    return std::fopen(path.c_str(), "re");
}

std::FILE* openProfile(const char* file) {
    if (std::strchr(file, '/')) return std::fopen(file, "re");
    const char* env = std::getenv("KORVAN_CONFIG_DIR");
    std::FILE* f = openIn(env && *env ? std::string(env) : std::string(), file);
    if (!f) f = openIn("/etc/korvan", file);
    return f;
}

}  // namespace

unsigned profileInt(const char* file, const char* section, const char* key, int def) {
    if (faultPoint()) return static_cast<unsigned>(def);
    if (!file || !*file || !section || !key) return static_cast<unsigned>(def);
    std::FILE* f = openProfile(file);
    if (!f) {
        failErrno(errno ? errno : ENOENT);
        return static_cast<unsigned>(def);
    }
    std::string value;
    bool found = profileValue(f, section, key, value);
    std::fclose(f);
    unsigned result;
    if (!found || !parseProfileInt(value, result)) return static_cast<unsigned>(def);
    return result;
}

void profileString(const char* file, const char* section, const char* key, const char* def, char* out,
                   std::size_t size) {
    if (!out || size == 0) return;
    std::string value = def ? def : "";
    if (file && *file && section && key) {
        if (std::FILE* f = openProfile(file)) {
            std::string found;
            if (profileValue(f, section, key, found)) value = found;
            std::fclose(f);
        }
    }
    const std::size_t n = value.size() < size ? value.size() : size - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
}

// --- dynamic libraries ------------------------------------------------------------------

struct Library;

namespace {

// A name is tried as given, then, when it has no extension, as
// lib<name>.so in the same folder, as a Linux library would be called, and
// as lib<name in lower case>.so, since Windows names are case-blind.
void* openNamed(const std::string& name) {
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) return h;
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string base = name.substr(folder.size());
    if (base.empty() || base.find('.') != std::string::npos) return nullptr;
    const std::string alt = folder + "lib" + base + ".so";
    h = ::dlopen(alt.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) return h;
    std::string lower = folder + "lib";
    for (char c : base) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    lower += ".so";
    return lower != alt ? ::dlopen(lower.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
}

// The folder of the library (or program) this code is part of, with a
// final '/', or "" when it cannot be told.
std::string ownFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&openNamed), &info) == 0 || !info.dli_fname) return std::string();
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// A bare name the loader does not find is looked for, last, beside the
// library asking for it: libkorvan.so finds the RUI service installed with
// it, whatever run path the program has (and under a sanitizer, whose
// interception of dlopen hides the caller's own run path).
Library* libraryLoad(const char* name) {
    if (faultPoint()) return nullptr;
    if (!name || !*name) {
        t_lastError = kErrModNotFound;
        return nullptr;
    }
    void* h = openNamed(name);
    if (!h && !std::strchr(name, '/')) {
        const std::string folder = ownFolder();
        if (!folder.empty()) h = openNamed(folder + name);
    }
    if (!h) {
        t_lastError = kErrModNotFound;
        return nullptr;
    }
    return static_cast<Library*>(h);
}

// A symbol whose value is null is as good as missing to the caller.
void* librarySymbol(Library* lib, const char* name) {
    if (faultPoint()) return nullptr;
    if (!lib || !name) {
        t_lastError = lib ? kErrProcNotFound : kErrInvalidHandle;
        return nullptr;
    }
    ::dlerror();
    void* sym = ::dlsym(static_cast<void*>(lib), name);
    if (!sym) {
        t_lastError = kErrProcNotFound;
        return nullptr;
    }
    return sym;
}

void libraryFree(Library* lib) {
    if (lib) ::dlclose(static_cast<void*>(lib));
}

// --- memory probes --------------------------------------------------------------------------

namespace {

std::size_t pageSize() {
    static const std::size_t pg = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
    }();
    return pg;
}

// Protection is per page, so one byte of each page touched tells for the
// whole range. The kernel reads and writes the bytes for us and reports
// EFAULT instead of faulting, in one of two ways. A pipe: write(2) of the
// byte into it reads it from our memory, read(2) back onto the byte stores
// it through a writable mapping of its page; two cheap calls a page, the
// way a record or a short buffer is checked. process_vm_readv/writev on
// our own process: one call for up to 64 pages (the write check copies
// each byte onto itself), but each call costs about what two pipe calls
// do, so longer ranges go that way. Either way the bytes stay as they
// were; a store by another thread to that very byte in the meantime could
// be undone, which is why only one byte per page is touched.
//
// A few pipes serve the probes, each held by one thread at a time (taken
// without waiting: a thread that finds them all in use takes the
// process_vm calls instead). If those calls are refused (seccomp, old
// kernel) the last pipe is waited for.
enum class ProbeWay { VmCalls, Pipe };
std::atomic<ProbeWay> g_probeWay{ProbeWay::VmCalls};

constexpr int kProbePipes = 4;
constexpr std::size_t kPipeProbePages = 2;  // longer ranges take the process_vm calls
struct ProbePipe {
    std::atomic<bool> busy{false};
    int fd[2] = {-1, -1};
};
ProbePipe g_probePipes[kProbePipes];
std::mutex g_probePipeLock;  // the last pipe, when the process_vm calls are refused

// The child of a fork shares the parent's pipes: a probe in each at once
// could read the other's byte back onto its own. The child's are its own,
// made anew on first use; a pipe a parent's thread was using is free.
void forgetProbePipes() {
    for (ProbePipe& pp : g_probePipes) {
        if (pp.fd[0] >= 0) ::close(pp.fd[0]);
        if (pp.fd[1] >= 0) ::close(pp.fd[1]);
        pp.fd[0] = pp.fd[1] = -1;
        pp.busy.store(false, std::memory_order_relaxed);
    }
    new (&g_probePipeLock) std::mutex;
}
const int g_probeForkHook = pthread_atfork(nullptr, nullptr, forgetProbePipes);

// Page k of the range [start, ...): the start itself for k = 0, else the
// first byte of that page.
unsigned char* pageOf(std::uintptr_t start, std::size_t k) {
    std::size_t pg = pageSize();
    std::uintptr_t at = k == 0 ? start : (start & ~(std::uintptr_t(pg) - 1)) + k * pg;
    return reinterpret_cast<unsigned char*>(at);
}

// Checks the pages in batches, one read (and one write-back) syscall per
// batch. Returns 1 all good, 0 some page bad, -1 the calls are refused.
int probeVm(std::uintptr_t start, std::size_t pages, bool write) {
    constexpr std::size_t kBatch = 64;
    unsigned char bytes[kBatch];
    iovec local[kBatch];
    iovec remote[kBatch];
    for (std::size_t done = 0; done < pages;) {
        std::size_t n = std::min(pages - done, kBatch);
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char* at = pageOf(start, done + i);
            local[i] = {write ? at : bytes + i, 1};
            remote[i] = {at, 1};
        }
        ssize_t got = write ? ::process_vm_writev(selfPid(), local, n, remote, n, 0)
                            : ::process_vm_readv(selfPid(), local, n, remote, n, 0);
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) return -1;
        if (got != static_cast<ssize_t>(n)) return 0;
        done += n;
    }
    return 1;
}

// The pipe is left empty whatever happens: a byte left in it would be read
// back onto the next probe's byte.
bool probePipeOne(const int fd[2], unsigned char* at, bool write) {
    ssize_t n;
    do n = ::write(fd[1], at, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    if (write) {
        do n = ::read(fd[0], at, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1) return true;
    }
    unsigned char sink;
    do n = ::read(fd[0], &sink, 1);
    while (n < 0 && errno == EINTR);
    return !write;
}

// Through a pipe the caller holds: 1 all good, 0 some page bad, -1 no pipe.
int probePipe(ProbePipe& pp, std::uintptr_t start, std::size_t pages, bool write) {
    // Non-blocking, so that no kernel behaviour can leave a read waiting.
    if (pp.fd[0] < 0 && ::pipe2(pp.fd, O_CLOEXEC | O_NONBLOCK) != 0) {
        pp.fd[0] = pp.fd[1] = -1;
        return -1;
    }
    for (std::size_t k = 0; k < pages; ++k)
        if (!probePipeOne(pp.fd, pageOf(start, k), write)) return 0;
    return 1;
}

// Through a free pipe: -1 when none is free (or none can be made).
int probeFreePipe(std::uintptr_t start, std::size_t pages, bool write) {
    for (ProbePipe& pp : g_probePipes) {
        if (pp.busy.load(std::memory_order_relaxed) || pp.busy.exchange(true, std::memory_order_acquire)) continue;
        const int r = probePipe(pp, start, pages, write);
        pp.busy.store(false, std::memory_order_release);
        return r;
    }
    return -1;
}

bool probe(const void* p, std::size_t len, bool write) {
    if (len == 0) return true;
    if (!p) return false;
    auto start = reinterpret_cast<std::uintptr_t>(p);
    if (start > UINTPTR_MAX - (len - 1)) return false;
    std::size_t pg = pageSize();
    std::size_t pages = (start + (len - 1)) / pg - start / pg + 1;
    if (pages <= kPipeProbePages) {
        const int r = probeFreePipe(start, pages, write);
        if (r >= 0) return r == 1;
    }
    if (g_probeWay.load(std::memory_order_relaxed) != ProbeWay::Pipe) {
        int r = probeVm(start, pages, write);
        if (r >= 0) return r == 1;
        g_probeWay.store(ProbeWay::Pipe, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> g(g_probePipeLock);
    ProbePipe& last = g_probePipes[kProbePipes - 1];
    while (last.busy.exchange(true, std::memory_order_acquire)) sched_yield();
    const int r = probePipe(last, start, pages, write);
    last.busy.store(false, std::memory_order_release);
    return r == 1;
}

}  // namespace

bool probeReadWrite(const void* p, std::size_t len) { return probe(p, len, true); }
bool probeRead(const void* p, std::size_t len) { return probe(p, len, false); }

// The low end of the thread's stack is looked up once per thread.
std::size_t stackRemaining() {
    thread_local std::uintptr_t low = 0;
    if (low == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                low = reinterpret_cast<std::uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        if (low == 0) return 0;
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > low ? here - low : 0;
}

}  // namespace os
