// The trace and event-log service as korvan sees it: four entries exported
// by the peltrane library.
//
//   sepdtrci(&ptrc)              at load: the service stores the address of
//                                its trace control in ptrc
//   seputrc_w(text, level, tag)  one trace line; tag is five characters
//                                and a NUL
//   sepulog_w(text, 12, number)  one event-log entry (messages 810, 812, 813)
//   seputrlu(code, vcb)          LU verb trace of a whole record: 1 verb
//                                entry, 2 verb return, 3 asynchronous completion
//
// The caller tests the trace control before it formats anything: a line of
// level L is written when L >= trace_level; an event-log entry when
// log_level <= 12; the LU verb trace when flags & PELTRANE_VERB_TRACE.
#pragma once

#include <cstdint>
#include <korvan/luarec.h>

#if defined(_WIN32)
#  if defined(PELTRANE_BUILDING)
#    define PELTRANE_EXPORT __declspec(dllexport)
#  else
#    define PELTRANE_EXPORT __declspec(dllimport)
#  endif
#else
#  define PELTRANE_EXPORT __attribute__((visibility("default")))
#endif

struct PELTRANE_TRACE_CONTROL {
    std::uint8_t flags;          // 0: bit 0x80 = LU verb trace on
    std::uint8_t reserved1;      // 1
    std::uint8_t log_level;      // 2: event-log entries written when <= 12
    std::uint8_t reserved3;      // 3
    std::uint16_t reserved4;     // 4
    std::uint16_t trace_level;   // 6: lines written when their level >= this
};
static_assert(offsetof(PELTRANE_TRACE_CONTROL, log_level) == 2);
static_assert(offsetof(PELTRANE_TRACE_CONTROL, trace_level) == 6);

constexpr std::uint8_t PELTRANE_VERB_TRACE = 0x80;
constexpr std::uint16_t PELTRANE_LOG_LEVEL = 12;

// Trace levels.
constexpr std::uint16_t TRC_PARAM = 8;      // parameter detail
constexpr std::uint16_t TRC_FLOW = 10;      // entries and flow
constexpr std::uint16_t TRC_RESOURCE = 12;  // resources and the event pipe
constexpr std::uint16_t TRC_ERROR = 16;     // errors and state changes

// LU verb trace codes.
constexpr int LUTRC_ENTRY = 1;
constexpr int LUTRC_RETURN = 2;
constexpr int LUTRC_ASYNC = 3;

extern "C" {
PELTRANE_EXPORT void LUA_ENTRY sepdtrci(PELTRANE_TRACE_CONTROL** ptrc);
PELTRANE_EXPORT void LUA_ENTRY seputrc_w(const char* text, std::uint16_t level, const char* tag);
PELTRANE_EXPORT void LUA_ENTRY sepulog_w(const char* text, std::uint16_t level, std::uint16_t number);
PELTRANE_EXPORT void LUA_ENTRY seputrlu(int code, const LUA_VERB_RECORD* vcb);
}
