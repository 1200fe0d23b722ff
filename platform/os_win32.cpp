// The OS layer on Win32. Mirrors os_posix.cpp name for name; error codes
// are GetLastError's.
#include "platform/os.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <string>

namespace os {

namespace {

constexpr u32 kErrModNotFound = 126;     // ERROR_MOD_NOT_FOUND
constexpr u32 kErrProcNotFound = 127;    // ERROR_PROC_NOT_FOUND

// Returns the current system error, never 0 for a call that failed.
u32 failed(u32 fallback) {
    DWORD e = ::GetLastError();
    if (e == 0) {
        e = fallback;
        ::SetLastError(e);
    }
    return e;
}

}  // namespace

// --- errors -------------------------------------------------------------------

u32 lastError() { return ::GetLastError(); }
void setLastError(u32 code) { ::SetLastError(code); }

// --- recursive critical section ----------------------------------------------

struct CritSec {
    CRITICAL_SECTION cs;
};

// A Win32 critical section, recursive by nature.
CritSec* critCreate() {
    if (faultPoint()) return nullptr;
    auto* cs = new (std::nothrow) CritSec;
    if (!cs) {
        ::SetLastError(kErrNoMemory);
        return nullptr;
    }
    ::InitializeCriticalSection(&cs->cs);
    return cs;
}

void critDelete(CritSec* cs) {
    if (!cs) return;
    ::DeleteCriticalSection(&cs->cs);
    delete cs;
}

void critEnter(CritSec* cs) { ::EnterCriticalSection(&cs->cs); }
bool critTryEnter(CritSec* cs) { return ::TryEnterCriticalSection(&cs->cs) != 0; }
void critLeave(CritSec* cs) { ::LeaveCriticalSection(&cs->cs); }

// --- events ---------------------------------------------------------------------

// An Event* is the event HANDLE itself.
struct Event;

Event* eventCreate(bool manualReset, bool initiallySet) {
    if (faultPoint()) return nullptr;
    HANDLE h = ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE,
                              nullptr);
    if (!h) failed(kErrNoMemory);
    return static_cast<Event*>(h);
}

void eventClose(Event* ev) {
    if (ev) ::CloseHandle(static_cast<HANDLE>(ev));
}

bool eventSet(Event* ev) {
    if (faultPoint()) return false;
    if (::SetEvent(static_cast<HANDLE>(ev))) return true;
    failed(kErrInvalidHandle);
    return false;
}

bool eventReset(Event* ev) {
    if (faultPoint()) return false;
    if (::ResetEvent(static_cast<HANDLE>(ev))) return true;
    failed(kErrInvalidHandle);
    return false;
}

Wait eventWait(Event* ev, u32 timeoutMs) {
    if (faultPoint()) return Wait::Failed;
    switch (::WaitForSingleObject(static_cast<HANDLE>(ev), timeoutMs)) {
    case WAIT_OBJECT_0:
        return Wait::Signalled;
    case WAIT_TIMEOUT:
        return Wait::Timeout;
    default:
        failed(kErrInvalidHandle);
        return Wait::Failed;
    }
}

// The handle is an event HANDLE from CreateEvent.
bool appEventSet(std::uintptr_t handle) {
    if (faultPoint()) return false;
    if (::SetEvent(reinterpret_cast<HANDLE>(handle))) return true;
    failed(kErrInvalidHandle);
    return false;
}

// --- anonymous pipe of pointer-sized frames -------------------------------------

struct Pipe {
    HANDLE rd;
    HANDLE wr;
};

// No security attributes. The buffer is asked for 64 KB rather than the
// default 4 KB, room for 16384 frames, so that writers (even the reading
// thread itself) do not block on a full pipe when many verbs complete at once.
constexpr DWORD kPipeBytes = 64 * 1024;

u32 pipeCreate(Pipe** out) {
    *out = nullptr;
    if (faultPoint()) return ::GetLastError();
    auto* p = new (std::nothrow) Pipe;
    if (!p) {
        ::SetLastError(kErrNoMemory);
        return kErrNoMemory;
    }
    if (!::CreatePipe(&p->rd, &p->wr, nullptr, kPipeBytes)) {
        delete p;
        return failed(kErrNoMemory);
    }
    *out = p;
    return 0;
}

// An anonymous pipe takes a write this small in one piece.
u32 pipeWrite(Pipe* p, void* frame) {
    if (faultPoint()) return ::GetLastError();
    if (!p || !p->wr) {
        ::SetLastError(kErrInvalidHandle);
        return kErrInvalidHandle;
    }
    DWORD done = 0;
    if (!::WriteFile(p->wr, &frame, sizeof frame, &done, nullptr)) return failed(kErrBrokenPipe);
    if (done != sizeof frame) {
        ::SetLastError(kErrBrokenPipe);
        return kErrBrokenPipe;
    }
    return 0;
}

u32 pipeRead(Pipe* p, void** frame) {
    if (faultPoint()) return ::GetLastError();
    if (!p || !p->rd) {
        ::SetLastError(kErrInvalidHandle);
        return kErrInvalidHandle;
    }
    unsigned char buf[sizeof(void*)];
    DWORD got = 0;
    while (got < sizeof buf) {
        DWORD n = 0;
        if (!::ReadFile(p->rd, buf + got, sizeof buf - got, &n, nullptr))
            return failed(kErrBrokenPipe);
        if (n == 0) {
            ::SetLastError(kErrBrokenPipe);
            return kErrBrokenPipe;
        }
        got += n;
    }
    std::memcpy(frame, buf, sizeof buf);
    return 0;
}

// An anonymous pipe cannot be waited on with a time limit, so this looks
// at it every millisecond (Sleep's granularity, which may be coarser);
// only a reader with a due time waits this way.
bool pipeWaitReadable(Pipe* p, u32 timeoutMs) {
    if (!p || !p->rd) return true;
    const std::uint64_t end = monotonicMs() + timeoutMs;
    for (;;) {
        DWORD avail = 0;
        if (!::PeekNamedPipe(p->rd, nullptr, 0, nullptr, &avail, nullptr)) return true;  // pipeRead reports it
        if (avail > 0) return true;
        const std::uint64_t now = monotonicMs();
        if (timeoutMs != kInfinite && now >= end) return false;
        ::Sleep(1);
    }
}

// No pipeWrite may run on p while this closes the write end.
void pipeCloseWrite(Pipe* p) {
    if (!p || !p->wr) return;
    ::CloseHandle(p->wr);
    p->wr = nullptr;
}

void pipeClose(Pipe* p) {
    if (!p) return;
    pipeCloseWrite(p);
    if (p->rd) ::CloseHandle(p->rd);
    delete p;
}

// --- threads -----------------------------------------------------------------------

struct Thread {
    HANDLE h;
};

namespace {

struct ThreadStart {
    ThreadFn fn;
    void* arg;
};

DWORD WINAPI threadMain(LPVOID raw) {
    // Freed before fn runs, so threadExit inside fn leaks nothing.
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.fn(start.arg);
    return 0;
}

}  // namespace

// The stack size is the reservation (the system rounds it to its granularity).
u32 threadCreate(ThreadFn fn, void* arg, std::size_t stackSize, Thread** out) {
    *out = nullptr;
    if (faultPoint()) return ::GetLastError();
    auto* t = new (std::nothrow) Thread;
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!t || !start) {
        delete t;
        delete start;
        ::SetLastError(kErrNoMemory);
        return kErrNoMemory;
    }
    DWORD id = 0;
    t->h = ::CreateThread(nullptr, stackSize, threadMain, start,
                          stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
    if (!t->h) {
        u32 e = failed(kErrNoMemory);
        delete t;
        delete start;
        return e;
    }
    *out = t;
    return 0;
}

void threadJoin(Thread* t) {
    if (!t) return;
    ::WaitForSingleObject(t->h, INFINITE);
    ::CloseHandle(t->h);
    delete t;
}

void threadDetach(Thread* t) {
    if (!t) return;
    ::CloseHandle(t->h);
    delete t;
}

void threadExit(u32 code) {
    ::ExitThread(code);
}

u32 currentThreadId() { return ::GetCurrentThreadId(); }

// --- time ----------------------------------------------------------------------------

void sleepMs(u32 ms) { ::Sleep(ms); }

// The performance counter, not GetTickCount64, whose ticks are 10-16 ms.
namespace {
// Ticks of the performance counter per second, 0 when it cannot be used.
std::uint64_t counterFrequency() {
    static const std::uint64_t freq = [] {
        LARGE_INTEGER f;
        return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0
                   ? static_cast<std::uint64_t>(f.QuadPart)
                   : std::uint64_t{0};
    }();
    return freq;
}

// The counter in units of 1/perSecond of a second; the tick count when the
// counter cannot be used.
std::uint64_t counterIn(std::uint64_t perSecond) {
    const std::uint64_t freq = counterFrequency();
    LARGE_INTEGER c;
    if (freq == 0 || !::QueryPerformanceCounter(&c)) return ::GetTickCount64() * (perSecond / 1000u);
    auto n = static_cast<std::uint64_t>(c.QuadPart);
    return n / freq * perSecond + n % freq * perSecond / freq;
}
}  // namespace

std::uint64_t monotonicMs() { return counterIn(1000u); }
std::uint64_t monotonicUs() { return counterIn(1000000u); }

// --- private profile files -----------------------------------------------------------

namespace {

// Whether the value begins with an optional sign and a decimal digit (after
// the blanks the Windows reader leaves in place).
bool startsWithNumber(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '-' || *s == '+') ++s;
    return *s >= '0' && *s <= '9';
}

// A file named without a folder is looked for in $KORVAN_CONFIG_DIR when that
// is set (as on Linux), else where Windows keeps such files.
std::string profilePath(const char* file) {
    if (std::strchr(file, '\\') || std::strchr(file, '/') || std::strchr(file, ':')) return file;
    char dir[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableA("KORVAN_CONFIG_DIR", dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return file;
    std::string path(dir, n);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    return path + file;
}

}  // namespace

// GetPrivateProfileIntA itself, except that a value that is not a number
// gives def (GetPrivateProfileIntA would give 0).
unsigned profileInt(const char* file, const char* section, const char* key, int def) {
    if (faultPoint()) return static_cast<unsigned>(def);
    if (!file || !*file || !section || !key) return static_cast<unsigned>(def);
    const std::string path = profilePath(file);
    char value[64];
    DWORD n = ::GetPrivateProfileStringA(section, key, "", value, sizeof value, path.c_str());
    if (n == 0 || !startsWithNumber(value)) return static_cast<unsigned>(def);
    return ::GetPrivateProfileIntA(section, key, def, path.c_str());
}

void profileString(const char* file, const char* section, const char* key, const char* def, char* out,
                   std::size_t size) {
    if (!out || size == 0) return;
    if (!file || !*file || !section || !key) {
        ::lstrcpynA(out, def ? def : "", static_cast<int>(size));
        return;
    }
    const std::string path = profilePath(file);
    ::GetPrivateProfileStringA(section, key, def ? def : "", out, static_cast<DWORD>(size), path.c_str());
}

// --- dynamic libraries ------------------------------------------------------------------

// A Library* is the module HANDLE itself.
struct Library;

Library* libraryLoad(const char* name) {
    if (faultPoint()) return nullptr;
    if (!name || !*name) {
        ::SetLastError(kErrModNotFound);
        return nullptr;
    }
    HMODULE h = ::LoadLibraryA(name);
    if (!h) failed(kErrModNotFound);
    return reinterpret_cast<Library*>(h);
}

void* librarySymbol(Library* lib, const char* name) {
    if (faultPoint()) return nullptr;
    if (!lib || !name) {
        ::SetLastError(lib ? kErrProcNotFound : kErrInvalidHandle);
        return nullptr;
    }
    FARPROC f = ::GetProcAddress(reinterpret_cast<HMODULE>(lib), name);
    if (!f) {
        failed(kErrProcNotFound);
        return nullptr;
    }
    return reinterpret_cast<void*>(f);
}

void libraryFree(Library* lib) {
    if (lib) ::FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

// --- window messages ------------------------------------------------------------

u32 registerMessage(const char* name) {
    if (faultPoint()) return 0;
    if (!name || !*name) {
        ::SetLastError(87);   // ERROR_INVALID_PARAMETER
        return 0;
    }
    UINT id = ::RegisterWindowMessageA(name);
    if (!id) failed(87);
    return id;
}

bool isWindow(std::uintptr_t hwnd) {
    return hwnd != 0 && ::IsWindow(reinterpret_cast<HWND>(hwnd));
}

bool postMessage(std::uintptr_t hwnd, u32 msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (faultPoint()) return false;
    if (::PostMessageA(reinterpret_cast<HWND>(hwnd), msg, wparam, lparam)) return true;
    failed(1400);
    return false;
}

// --- memory probes --------------------------------------------------------------------------

namespace {

// Walks the regions VirtualQuery reports over the whole range; each must be
// committed, without PAGE_GUARD or PAGE_NOACCESS, and with a protection that
// allows the access (PAGE_WRITECOPY counts as writable).
bool probe(const void* p, std::size_t len, bool write) {
    if (len == 0) return true;
    if (!p) return false;
    auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at > UINTPTR_MAX - (len - 1)) return false;
    std::uintptr_t last = at + (len - 1);
    for (;;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (::VirtualQuery(reinterpret_cast<LPCVOID>(at), &mbi, sizeof mbi) == 0) return false;
        if (mbi.State != MEM_COMMIT) return false;
        DWORD prot = mbi.Protect;
        if (prot & (PAGE_GUARD | PAGE_NOACCESS)) return false;
        DWORD base = prot & 0xFF;
        bool ok;
        if (write)
            ok = base == PAGE_READWRITE || base == PAGE_WRITECOPY ||
                 base == PAGE_EXECUTE_READWRITE || base == PAGE_EXECUTE_WRITECOPY;
        else
            ok = base == PAGE_READONLY || base == PAGE_READWRITE || base == PAGE_WRITECOPY ||
                 base == PAGE_EXECUTE_READ || base == PAGE_EXECUTE_READWRITE ||
                 base == PAGE_EXECUTE_WRITECOPY;
        if (!ok) return false;
        auto end = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (end == 0 || end > last) return true;   // end == 0: region reaches the top
        at = end;
    }
}

}  // namespace

bool probeReadWrite(const void* p, std::size_t len) { return probe(p, len, true); }
bool probeRead(const void* p, std::size_t len) { return probe(p, len, false); }

// The stack's reservation starts at the AllocationBase of the region the
// frame lies in; the guard pages at its low end are not usable.
std::size_t stackRemaining() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    MEMORY_BASIC_INFORMATION mbi;
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(here), &mbi, sizeof mbi) == 0) return 0;
    auto low = reinterpret_cast<std::uintptr_t>(mbi.AllocationBase);
    constexpr std::uintptr_t kGuard = 3 * 4096;
    return here > low + kGuard ? here - low - kGuard : 0;
}

}  // namespace os
