// The operating-system layer. Everything korvan, dravik and peltrane ask of
// the system goes through these functions; os_win32.cpp implements them with
// the Win32 API, os_posix.cpp with POSIX. The two files mirror each other
// name for name. CMake picks one; no other file knows the platform.
//
// Conventions: functions that can fail return a system error code (0 for
// success) or a null/false result with the code available from
// osLastError(). Handles are opaque pointers owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

using u32 = std::uint32_t;

constexpr u32 kInfinite = 0xFFFFFFFFu;   // wait without a time limit

// Error codes shared by both backends where the layer makes up its own.
constexpr u32 kErrNoMemory = 8;          // ERROR_NOT_ENOUGH_MEMORY
constexpr u32 kErrBrokenPipe = 109;      // ERROR_BROKEN_PIPE
constexpr u32 kErrInvalidHandle = 6;     // ERROR_INVALID_HANDLE

// --- errors ---------------------------------------------------------------
// The calling thread's last system error (GetLastError / errno mapped to
// the code the failing call reported).
u32 lastError();
void setLastError(u32 code);

// --- recursive critical section --------------------------------------------
// Re-entrant by the owning thread. critCreate returns null on failure.
struct CritSec;
CritSec* critCreate();
void critDelete(CritSec* cs);
void critEnter(CritSec* cs);
// Enters only if no other thread holds it; true when entered.
bool critTryEnter(CritSec* cs);
void critLeave(CritSec* cs);
// A short pause for a spinning wait (the processor's spin hint).
void cpuRelax();

// --- events -----------------------------------------------------------------
// An auto-reset event (one waiter released per set) unless manualReset.
struct Event;
Event* eventCreate(bool manualReset = false, bool initiallySet = false);
void eventClose(Event* ev);
bool eventSet(Event* ev);              // false on failure, lastError set
bool eventReset(Event* ev);
enum class Wait { Signalled, Timeout, Failed };
Wait eventWait(Event* ev, u32 timeoutMs = kInfinite);

// Signal an event the application owns, as carried in a verb record:
// on Windows a HANDLE from CreateEvent (SetEvent), on Linux an eventfd
// descriptor (write 1). Returns false and sets lastError on failure.
bool appEventSet(std::uintptr_t handle);

// --- anonymous pipe of pointer-sized frames ----------------------------------
// Each write puts one pointer into the pipe in one piece; each read takes one.
struct Pipe;
u32 pipeCreate(Pipe** out);
u32 pipeWrite(Pipe* p, void* frame);   // 0, or the system error
u32 pipeRead(Pipe* p, void** frame);   // blocks; 0, or the system error
// Waits until a frame can be read (or the pipe has failed, which pipeRead
// then reports), at most timeoutMs; false when the time ran out first.
bool pipeWaitReadable(Pipe* p, u32 timeoutMs);
// Closing the write end makes a blocked pipeRead return kErrBrokenPipe once
// the frames already written have been read.
void pipeCloseWrite(Pipe* p);
void pipeClose(Pipe* p);               // closes what is left and frees p

// --- threads ------------------------------------------------------------------
struct Thread;
using ThreadFn = void (*)(void* arg);
// Starts fn(arg) on a new thread with the given stack size (0 = default).
// Returns 0 and the handle in *out, or the system error.
u32 threadCreate(ThreadFn fn, void* arg, std::size_t stackSize, Thread** out);
// Waits for the thread to end and frees the handle.
void threadJoin(Thread* t);
// Frees the handle; the thread runs on and frees its own resources.
void threadDetach(Thread* t);
// Ends the calling thread at once (ExitThread / pthread_exit).
[[noreturn]] void threadExit(u32 code);
u32 currentThreadId();

// --- time ---------------------------------------------------------------------
void sleepMs(u32 ms);
std::uint64_t monotonicMs();
std::uint64_t monotonicUs();

// --- private profile files ---------------------------------------------------
// GetPrivateProfileIntA: the integer value of key in [section] of file, or
// def when the file, section or key is missing or the value does not start
// with a number. A file name without a folder is looked up, on Windows,
// in the Windows folder; on Linux, in $KORVAN_CONFIG_DIR when set, else in
// the current folder, then /etc/korvan.
unsigned profileInt(const char* file, const char* section, const char* key, int def);
// GetPrivateProfileStringA: the text of key (blanks and quotes around it
// removed) into out, cut to size - 1 bytes, or def when it is missing; found
// as profileInt finds it. On both targets $KORVAN_CONFIG_DIR, when set, is
// the folder of a file named without one.
void profileString(const char* file, const char* section, const char* key, const char* def, char* out,
                   std::size_t size);

// --- dynamic libraries ---------------------------------------------------------
// Null on failure with lastError set (ERROR_MOD_NOT_FOUND 126, ERROR_PROC_NOT_FOUND 127
// on both targets).
struct Library;
Library* libraryLoad(const char* name);
void* librarySymbol(Library* lib, const char* name);
void libraryFree(Library* lib);

// --- window messages ------------------------------------------------------------
// On Windows these are RegisterWindowMessageA, IsWindow and PostMessageA.
// On Linux a "window" is a message queue of the public header (kvq_*):
// message identities come from a name table starting at 0xC000.
u32 registerMessage(const char* name);                 // 0 on failure
bool isWindow(std::uintptr_t hwnd);
bool postMessage(std::uintptr_t hwnd, u32 msg, std::uintptr_t wparam, std::intptr_t lparam);

// --- memory probes ---------------------------------------------------------------
// True when every byte of [p, p+len) can be read and written by this process.
// Never faults, installs no signal handler, and leaves the bytes as they were.
// A null p or a range that wraps past the top of memory is false; len 0 is
// true for any p (there is nothing to touch).
bool probeReadWrite(const void* p, std::size_t len);
// True when every byte can be read.
bool probeRead(const void* p, std::size_t len);
// Bytes of stack left below the caller's frame (for the stack check).
std::size_t stackRemaining();

// --- fault injection ---------------------------------------------------------------
// In builds with KORVAN_FAULT_INJECTION, every call above that can fail, and
// every allocation made through faultPoint(), counts one step. faultArm(n, e)
// makes the n-th step from now (1 = the next) fail with system error e; the
// counter runs on until faultDisarm(). Tests walk n upward until a run reaches
// no armed failure. faultPoint() returns true when the caller must fail.
// nth <= 0 counts steps without failing any. The counter is process-wide per
// module that links the layer, and safe to use from any thread.
void faultArm(long nth, u32 error);
// The same, but step nth does not fail: it calls pause on the thread that
// reached it (which may wait there for others) and goes on.
void faultArmPause(long nth, void (*pause)());
void faultDisarm();
long faultSteps();               // steps counted since the last faultArm
bool faultPoint();               // counts one step; true = fail now (lastError set)

}  // namespace os
