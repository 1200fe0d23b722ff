/* SLI with an event: open a session on LU EXSLI, send a line, receive the
 * host's echo, close. A verb that goes in progress is signalled by setting
 * the event in lua_post_handle: a Win32 event HANDLE on Windows, an eventfd
 * on Linux (the library writes 1 to it).
 *
 * Every verb's lua_verb_length comes from the header:
 *   SLI_OPEN     LUA_OPEN_EXTENSION_OFFSET at least (it covers lua_init_type
 *                and lua_wait), LUA_OPEN_MAX_LENGTH with an exit list
 *   SLI_SEND     LUA_SEND_LENGTH
 *   SLI_RECEIVE  LUA_RECEIVE_LENGTH
 *   SLI_BID      LUA_BID_LENGTH
 *   SLI_PURGE    LUA_PURGE_LENGTH
 *   SLI_CLOSE    LUA_CLOSE_LENGTH
 * (An SLI_OPEN of LUA_OPEN_MIN_LENGTH supplies no init type and fails with
 * LUA_PARAMETER_CHECK / LUA_INVALID_OPEN_INIT_TYPE.)
 *
 * Usage: sli_event [spin-us] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#endif

#include <korvan/korvan.h>

/* How long a wait looks for the completion before it blocks, in
 * microseconds: the program's first argument (default 0, block at once).
 * A short spin (20 to 50) saves the wake-up of a completion that comes
 * soon, for processor time spent looking (docs/performance.md). */
static unsigned spin_us;

#if defined(_WIN32)
static HANDLE ev;
static uint64_t now_us(void) {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (uint64_t)(c.QuadPart / (f.QuadPart / 1000000 ? f.QuadPart / 1000000 : 1));
}
static int make_event(void) { return (ev = CreateEventA(NULL, FALSE, FALSE, NULL)) != NULL; }
static int wait_event(void) {
    uint64_t end = now_us() + spin_us;
    while (spin_us > 0 && now_us() < end)
        if (WaitForSingleObject(ev, 0) == WAIT_OBJECT_0) return 1;
    return WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0;
}
#else
static int ev;
static uint64_t now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}
static int make_event(void) { return (ev = eventfd(0, EFD_CLOEXEC)) >= 0; }
static int wait_event(void) {
    uint64_t n, end = now_us() + spin_us;
    struct pollfd p = {ev, POLLIN, 0};
    int timeout = 0; /* looks without blocking while the spin lasts */
    for (;;) {
        if (spin_us == 0 || now_us() >= end) timeout = 10000;
        if (poll(&p, 1, timeout) == 1) return read(ev, &n, sizeof n) == (ssize_t)sizeof n;
        if (timeout != 0) return 0;
    }
}
#endif

/* Whether the entry point left the verb in progress: read once, right
 * after it returned. The library may be completing the verb already and
 * writing other bits of the same byte (the flow bits); this bit does not
 * change any more, so the read is sound. */
static int went_in_progress(const LUA_VERB_RECORD *v) {
    return (v->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

/* Issues the verb; when the entry point returned it in progress (the
 * in_progress bit of lua_flag2), waits for the event. Then checks the codes. */
static int run(LUA_VERB_RECORD *v, const char *what) {
    v->common.lua_verb = LUA_VERB;
    memcpy(v->common.lua_luname, "EXSLI   ", 8);
    v->common.lua_post_handle = (uintptr_t)ev;
    SLI(v);
    if (went_in_progress(v) && !wait_event()) {
        fprintf(stderr, "sli_event: %s did not complete within 10 s\n", what);
        return 0;
    }
    if (v->common.lua_prim_rc != LUA_OK) {
        fprintf(stderr, "sli_event: %s failed: primary 0x%04X secondary 0x%08X\n", what,
                v->common.lua_prim_rc, (unsigned)v->common.lua_sec_rc);
        return 0;
    }
    printf("sli_event: %s OK\n", what);
    return 1;
}

int main(int argc, char **argv) {
    LUA_VERB_RECORD v;
    /* Data buffers must be writable as well as readable: no string literals. */
    unsigned char initself[] = {0x01, 0x06, 0x81, 0x00, 0x00};
    unsigned char line[] = "hello from SLI";
    unsigned char buf[256];
    if (argc > 1) spin_us = (unsigned)strtoul(argv[1], NULL, 10);
    if (!make_event()) {
        perror("sli_event: event");
        return 2;
    }

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_OPEN;
    v.common.lua_verb_length = LUA_OPEN_EXTENSION_OFFSET;
    v.common.lua_data_ptr = initself;
    v.common.lua_data_length = sizeof initself;
    v.specific.open.lua_init_type = LUA_INIT_TYPE_SEC_IS;
    if (!run(&v, "SLI_OPEN")) return 1;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_SEND;
    v.common.lua_verb_length = LUA_SEND_LENGTH;
    v.common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    v.common.lua_data_ptr = line;
    v.common.lua_data_length = (uint16_t)strlen((char *)line);
    if (!run(&v, "SLI_SEND")) return 1;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_RECEIVE;
    v.common.lua_verb_length = LUA_RECEIVE_LENGTH;
    v.common.lua_flag1 = LUA_FLOW_LU_NORM;
    v.common.lua_data_ptr = buf;
    v.common.lua_max_length = sizeof buf;
    if (!run(&v, "SLI_RECEIVE")) return 1;
    printf("sli_event: received %u bytes: %.*s\n", v.common.lua_data_length, (int)v.common.lua_data_length,
           (const char *)buf);
    if (v.common.lua_data_length != strlen((char *)line) || memcmp(buf, line, v.common.lua_data_length) != 0) {
        fprintf(stderr, "sli_event: the echo differs from what was sent\n");
        return 1;
    }

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_CLOSE;
    v.common.lua_verb_length = LUA_CLOSE_LENGTH;
    if (!run(&v, "SLI_CLOSE")) return 1;
    printf("sli_event: session done\n");
    return 0;
}
