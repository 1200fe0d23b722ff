/* SLI_CALL with a completion routine: open a session on LU EXCALL, send a
 * line, receive the host's echo, close. A verb that goes in progress is
 * signalled by a call of the routine in lua_post_handle, on a thread of the
 * library or of the RUI service, with the record's address; the routine
 * here only tells main. lua_verb_length per verb: see sli_event.c.
 *
 * Usage: sli_call [spin-us] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#include <korvan/korvan.h>

/* "The verb in this record is done", from the library's thread to main. */
/* How long a wait looks for the completion before it blocks, in
 * microseconds: the program's first argument (default 0, block at once).
 * A short spin (20 to 50) saves the wake-up of a completion that comes
 * soon, for processor time spent looking (docs/performance.md). */
static unsigned spin_us;

#if defined(_WIN32)
static HANDLE done_event;
static uint64_t now_us(void) {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (uint64_t)(c.QuadPart / (f.QuadPart / 1000000 ? f.QuadPart / 1000000 : 1));
}
static int make_signal(void) { return (done_event = CreateEventA(NULL, FALSE, FALSE, NULL)) != NULL; }
static void signal_done(void) { SetEvent(done_event); }
static int wait_done(void) {
    uint64_t end = now_us() + spin_us;
    while (spin_us > 0 && now_us() < end)
        if (WaitForSingleObject(done_event, 0) == WAIT_OBJECT_0) return 1;
    return WaitForSingleObject(done_event, 10000) == WAIT_OBJECT_0;
}
#else
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int completed;
static int make_signal(void) { return 1; }
static void signal_done(void) {
    pthread_mutex_lock(&lock);
    completed = 1;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&lock);
}
static uint64_t now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}
static int wait_done(void) {
    struct timespec until;
    int ok = 1;
    uint64_t end = now_us() + spin_us;
    /* The spin: looks at the flag (the lock is free but for a moment) until
     * the routine has set it or the spin is over. */
    while (spin_us > 0 && now_us() < end) {
        pthread_mutex_lock(&lock);
        ok = completed;
        completed = 0;
        pthread_mutex_unlock(&lock);
        if (ok) return 1;
    }
    ok = 1;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&lock);
    while (!completed && ok) ok = pthread_cond_timedwait(&cond, &lock, &until) == 0;
    ok = completed;
    completed = 0;
    pthread_mutex_unlock(&lock);
    return ok;
}
#endif

/* The completion routine: called once for each verb that went in progress,
 * after its final codes are in the record. */
static void LUA_ENTRY on_complete(LUA_VERB_RECORD *v) {
    (void)v;
    signal_done();
}

/* Whether the entry point left the verb in progress: read once, right
 * after it returned. The library may be completing the verb already and
 * writing other bits of the same byte (the flow bits); this bit does not
 * change any more, so the read is sound. */
static int went_in_progress(const LUA_VERB_RECORD *v) {
    return (v->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

static int run(LUA_VERB_RECORD *v, const char *what) {
    v->common.lua_verb = LUA_VERB;
    memcpy(v->common.lua_luname, "EXCALL  ", 8);
    v->common.lua_post_handle = (uintptr_t)&on_complete;
    SLI_CALL(v);
    if (went_in_progress(v) && !wait_done()) {
        fprintf(stderr, "sli_call: %s did not complete within 10 s\n", what);
        return 0;
    }
    if (v->common.lua_prim_rc != LUA_OK) {
        fprintf(stderr, "sli_call: %s failed: primary 0x%04X secondary 0x%08X\n", what,
                v->common.lua_prim_rc, (unsigned)v->common.lua_sec_rc);
        return 0;
    }
    printf("sli_call: %s OK\n", what);
    return 1;
}

int main(int argc, char **argv) {
    LUA_VERB_RECORD v;
    unsigned char initself[] = {0x01, 0x06, 0x81, 0x00, 0x00};
    unsigned char line[] = "hello from SLI_CALL";
    unsigned char buf[256];
    if (argc > 1) spin_us = (unsigned)strtoul(argv[1], NULL, 10);
    if (!make_signal()) return 2;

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
    printf("sli_call: received %u bytes: %.*s\n", v.common.lua_data_length, (int)v.common.lua_data_length,
           (const char *)buf);
    if (v.common.lua_data_length != strlen((char *)line) || memcmp(buf, line, v.common.lua_data_length) != 0) {
        fprintf(stderr, "sli_call: the echo differs from what was sent\n");
        return 1;
    }

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_CLOSE;
    v.common.lua_verb_length = LUA_CLOSE_LENGTH;
    if (!run(&v, "SLI_CLOSE")) return 1;
    printf("sli_call: session done\n");
    return 0;
}
