// korvan's tracing helpers: the shared formatting buffers, their critical
// sections and the calls into the trace service.
#include "trace/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <platform/os.h>

PELTRANE_TRACE_CONTROL* ptrc = nullptr;

char com_str[SLI_TRACE_BUFFER_SIZE];
char com_logstr[SLI_TRACE_BUFFER_SIZE];

namespace {

std::atomic<os::CritSec*> crit_dlbtrc{nullptr};
std::atomic<os::CritSec*> crit_dlblog{nullptr};

// Creates the section on first use. Two threads may race here: both create
// one, one wins the exchange and the loser deletes its own.
os::CritSec* firstUse(std::atomic<os::CritSec*>& slot) {
    os::CritSec* cs = slot.load(std::memory_order_acquire);
    if (cs != nullptr)
        return cs;
    os::CritSec* mine = os::critCreate();
    if (mine == nullptr)
        return slot.load(std::memory_order_acquire);  // still null unless someone else succeeded
    os::CritSec* expected = nullptr;
    if (slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return mine;
    os::critDelete(mine);
    return expected;
}

// Bounded formatting: never writes past the buffer, cuts a long text and
// always leaves it NUL-terminated.
void formatInto(char* buf, const char* fmt, va_list ap) {
    int n = std::vsnprintf(buf, SLI_TRACE_BUFFER_SIZE, fmt, ap);
    if (n < 0)
        buf[0] = '\0';  // an encoding error leaves the buffer undefined
    buf[SLI_TRACE_BUFFER_SIZE - 1] = '\0';
}

}  // namespace

void sliTraceInit() {
    sepdtrci(&ptrc);
}

void sliTraceWrite(unsigned level, const char* tag, const char* fmt, ...) {
    os::CritSec* cs = firstUse(crit_dlbtrc);
    if (cs == nullptr)
        return;  // no section, no safe use of the shared buffer: drop the line
    os::critEnter(cs);
    va_list ap;
    va_start(ap, fmt);
    formatInto(com_str, fmt, ap);
    va_end(ap);
    seputrc_w(com_str, static_cast<std::uint16_t>(level), tag != nullptr ? tag : "");
    os::critLeave(cs);
}

void sliLogWrite(unsigned number, const char* fmt, ...) {
    os::CritSec* cs = firstUse(crit_dlblog);
    if (cs == nullptr)
        return;
    os::critEnter(cs);
    va_list ap;
    va_start(ap, fmt);
    formatInto(com_logstr, fmt, ap);
    va_end(ap);
    sepulog_w(com_logstr, PELTRANE_LOG_LEVEL, static_cast<std::uint16_t>(number));
    os::critLeave(cs);
}

void sliTraceVerbWrite(int code, const LUA_VERB_RECORD* vcb) {
    seputrlu(code, vcb);
}
