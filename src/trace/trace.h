// korvan's side of tracing and event logging.
//
// The trace service hands us its trace control once, at load (sliTraceInit).
// Every helper tests the control before it formats anything, so a trace call
// whose level is not reached costs one compare and evaluates none of its
// arguments:
//
//   SLI_TRACE(level, tag, fmt, ...)   one trace line, written when
//                                     level >= ptrc->trace_level
//   SLI_LOG(number, fmt, ...)         one event-log entry (810, 812, 813, 814),
//                                     written when ptrc->log_level <= 12
//   SLI_TRACE_VERB(code, vcb)         LU verb trace of a record (LUTRC_ENTRY,
//                                     LUTRC_RETURN, LUTRC_ASYNC) when the
//                                     verb-trace bit is on
//
// Tags are the function's short name ("STMAC", "LoSCB"), a string literal.
// Lines are formatted into the one process-wide buffer com_str under
// crit_dlbtrc, event-log texts into com_logstr under crit_dlblog. A text
// longer than the buffer is cut, never overflowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <korvan/luarec.h>
#include <platform/trace.h>

#if defined(__clang__) || !defined(__GNUC__)
#  define SLI_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
// gnu_printf: the formatter is the C99 one on every target (MinGW included).
#  define SLI_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif

// The trace service's control block; null until sliTraceInit, and while it
// is null nothing is traced or logged.
extern PELTRANE_TRACE_CONTROL* ptrc;

// Size of each shared formatting buffer, terminating NUL included.
constexpr std::size_t SLI_TRACE_BUFFER_SIZE = 1536;
extern char com_str[SLI_TRACE_BUFFER_SIZE];
extern char com_logstr[SLI_TRACE_BUFFER_SIZE];

// Event-log message numbers.
constexpr std::uint16_t SLI_MSG_UNEXPECTED = 810;  // unexpected RUI completion ("%d" of 1..10),
                                                   // event pipe failure ("%x" of the system error)
constexpr std::uint16_t SLI_MSG_NO_MEMORY = 812;   // SCB allocation failed ("%d" of 1)
constexpr std::uint16_t SLI_MSG_SYSTEM = 813;      // "%d %X": kind and system error
constexpr std::uint16_t SLI_MSG_RUI_SERVICE = 814; // the RUI service cannot be loaded or has no RUI_CALL

// Kinds of message 813.
constexpr int SLI_SYS_EVENT_CREATE = 1;      // the SCB's event cannot be created
constexpr int SLI_SYS_EVENT_SET = 2;         // SetEvent failed
constexpr int SLI_SYS_THREAD_CREATE = 3;     // CreateThread failed
constexpr int SLI_SYS_REGISTER_MESSAGE = 4;  // a window message cannot be registered
constexpr int SLI_SYS_POST_MESSAGE = 5;      // PostMessageA failed

// Obtains the trace control from the service (sepdtrci(&ptrc)). Called once
// at library load; calling it again is harmless.
void sliTraceInit();

inline bool sliTraceOn(unsigned level) {
    return ptrc != nullptr && level >= ptrc->trace_level;
}
inline bool sliLogOn() {
    return ptrc != nullptr && ptrc->log_level <= PELTRANE_LOG_LEVEL;
}
inline bool sliVerbTraceOn() {
    return ptrc != nullptr && (ptrc->flags & PELTRANE_VERB_TRACE) != 0;
}

// Formats and writes unconditionally; call them through the macros, which
// test the control first.
void sliTraceWrite(unsigned level, const char* tag, const char* fmt, ...) SLI_PRINTF_FORMAT(3, 4);
void sliLogWrite(unsigned number, const char* fmt, ...) SLI_PRINTF_FORMAT(2, 3);
void sliTraceVerbWrite(int code, const LUA_VERB_RECORD* vcb);

#if defined(KORVAN_NO_TRACE)
// A build with no trace calls at all (the benchmarks' baseline for the cost
// of tracing while it is off): the arguments are still compiled, so the
// code that only traces keeps building, but never run.
#define SLI_TRACE(level, tag, ...)                                  \
    do {                                                            \
        if (false) sliTraceWrite((level), (tag), __VA_ARGS__);      \
    } while (0)
#define SLI_LOG(number, ...)                                        \
    do {                                                            \
        if (false) sliLogWrite((number), __VA_ARGS__);              \
    } while (0)
#define SLI_TRACE_VERB(code, vcb)                                   \
    do {                                                            \
        if (false) sliTraceVerbWrite((code), (vcb));                \
    } while (0)
#else
#define SLI_TRACE(level, tag, ...)                                  \
    do {                                                            \
        const unsigned sliTraceLevel_ = (level);                    \
        if (sliTraceOn(sliTraceLevel_))                             \
            sliTraceWrite(sliTraceLevel_, (tag), __VA_ARGS__);      \
    } while (0)

#define SLI_LOG(number, ...)                                        \
    do {                                                            \
        if (sliLogOn())                                             \
            sliLogWrite((number), __VA_ARGS__);                     \
    } while (0)

#define SLI_TRACE_VERB(code, vcb)                                   \
    do {                                                            \
        if (sliVerbTraceOn())                                       \
            sliTraceVerbWrite((code), (vcb));                       \
    } while (0)
#endif
