/* Korvan with a window: open a session on LU EXWIN, send a line, receive
 * the host's echo, close. KorvanStartup registers the messages first. A
 * verb that goes in progress is signalled by the registered message
 * "Korvan" (wParam 0, lParam the record) posted to the window given with
 * it: on Windows a message-only window read by a message loop, on Linux a
 * kvq queue. A session opened through Korvan also gets "KorvanBind" after
 * its BIND (and "KorvanStsn" after an STSN). KorvanCleanup ends whatever is
 * still open. lua_verb_length per verb: see sli_event.c.
 *
 * Usage: korvan_window [spin-us] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include <korvan/korvan.h>

static KORVAN_WINDOW window;
static unsigned korvan_msg, bind_msg;
/* How long a wait looks for the completion before it blocks, in
 * microseconds: the program's first argument (default 0, block at once).
 * A short spin (20 to 50) saves the wake-up of a completion that comes
 * soon, for processor time spent looking (docs/performance.md). */
static unsigned spin_us;

#if defined(_WIN32)
static int make_window(void) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "korvan_window_example";
    if (!RegisterClassA(&wc)) return 0;
    window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    korvan_msg = RegisterWindowMessageA("Korvan");
    bind_msg = RegisterWindowMessageA("KorvanBind");
    return window != NULL;
}
static uint64_t now_us(void) {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (uint64_t)(c.QuadPart / (f.QuadPart / 1000000 ? f.QuadPart / 1000000 : 1));
}
/* Runs the message loop until "Korvan" arrives for this record (10 s at
 * most), without blocking while the spin lasts. */
static int wait_message(LUA_VERB_RECORD *v) {
    DWORD end = GetTickCount() + 10000;
    uint64_t spin_end = now_us() + spin_us;
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            if (m.message == bind_msg) printf("korvan_window: KorvanBind\n");
            if (m.message == korvan_msg && m.lParam == (LPARAM)v) return 1;
            DispatchMessageA(&m);
        }
        DWORD now = GetTickCount();
        if ((LONG)(end - now) <= 0) return 0;
        if (spin_us > 0 && now_us() < spin_end) continue;
        MsgWaitForMultipleObjects(0, NULL, FALSE, end - now, QS_ALLINPUT);
    }
}
static void drop_window(void) { DestroyWindow((HWND)window); }
#else
static int make_window(void) {
    window = kvq_create();
    korvan_msg = kvq_message_id("Korvan");
    bind_msg = kvq_message_id("KorvanBind");
    return window != NULL;
}
static uint64_t now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000u + (uint64_t)t.tv_nsec / 1000u;
}
static int wait_message(LUA_VERB_RECORD *v) {
    KVQ_MESSAGE m;
    uint64_t spin_end = now_us() + spin_us;
    for (;;) {
        /* Without blocking while the spin lasts, then blocking. */
        int spinning = spin_us > 0 && now_us() < spin_end;
        int got = kvq_get(window, &m, spinning ? 0 : 10000);
        if (got < 0 || (got == 0 && !spinning)) return 0;
        if (got == 0) continue;
        if (m.message == bind_msg) printf("korvan_window: KorvanBind\n");
        if (m.message == korvan_msg && m.lparam == (intptr_t)v) return 1;
    }
}
static void drop_window(void) { kvq_destroy(window); }
#endif

/* Whether the entry point left the verb in progress: read once, right
 * after it returned. The library may be completing the verb already and
 * writing other bits of the same byte (the flow bits); this bit does not
 * change any more, so the read is sound. */
static int went_in_progress(const LUA_VERB_RECORD *v) {
    return (v->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

static int run(LUA_VERB_RECORD *v, const char *what) {
    int32_t rc;
    v->common.lua_verb = LUA_VERB;
    memcpy(v->common.lua_luname, "EXWIN   ", 8);
    v->common.lua_post_handle = 0; /* Korvan stores the window here */
    rc = Korvan(window, v);
    if (rc != KORVAN_OK) {
        fprintf(stderr, "korvan_window: Korvan refused %s: %d\n", what, (int)rc);
        return 0;
    }
    if (went_in_progress(v) && !wait_message(v)) {
        fprintf(stderr, "korvan_window: %s did not complete within 10 s\n", what);
        return 0;
    }
    if (v->common.lua_prim_rc != LUA_OK) {
        fprintf(stderr, "korvan_window: %s failed: primary 0x%04X secondary 0x%08X\n", what,
                v->common.lua_prim_rc, (unsigned)v->common.lua_sec_rc);
        return 0;
    }
    printf("korvan_window: %s OK\n", what);
    return 1;
}

static int session(void) {
    LUA_VERB_RECORD v;
    unsigned char initself[] = {0x01, 0x06, 0x81, 0x00, 0x00};
    unsigned char line[] = "hello from Korvan";
    unsigned char buf[256];

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_OPEN;
    v.common.lua_verb_length = LUA_OPEN_EXTENSION_OFFSET;
    v.common.lua_data_ptr = initself;
    v.common.lua_data_length = sizeof initself;
    v.specific.open.lua_init_type = LUA_INIT_TYPE_SEC_IS;
    if (!run(&v, "SLI_OPEN")) return 0;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_SEND;
    v.common.lua_verb_length = LUA_SEND_LENGTH;
    v.common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    v.common.lua_data_ptr = line;
    v.common.lua_data_length = (uint16_t)strlen((char *)line);
    if (!run(&v, "SLI_SEND")) return 0;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_RECEIVE;
    v.common.lua_verb_length = LUA_RECEIVE_LENGTH;
    v.common.lua_flag1 = LUA_FLOW_LU_NORM;
    v.common.lua_data_ptr = buf;
    v.common.lua_max_length = sizeof buf;
    if (!run(&v, "SLI_RECEIVE")) return 0;
    printf("korvan_window: received %u bytes: %.*s\n", v.common.lua_data_length, (int)v.common.lua_data_length,
           (const char *)buf);
    if (v.common.lua_data_length != strlen((char *)line) || memcmp(buf, line, v.common.lua_data_length) != 0) {
        fprintf(stderr, "korvan_window: the echo differs from what was sent\n");
        return 0;
    }

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_CLOSE;
    v.common.lua_verb_length = LUA_CLOSE_LENGTH;
    return run(&v, "SLI_CLOSE");
}

int main(int argc, char **argv) {
    KORVAN_STARTUP_DATA data;
    int32_t rc = KorvanStartup(1, &data);
    int ok;
    if (argc > 1) spin_us = (unsigned)strtoul(argv[1], NULL, 10);
    if (rc != KORVAN_OK) {
        fprintf(stderr, "korvan_window: KorvanStartup failed: %d\n", (int)rc);
        return 2;
    }
    printf("korvan_window: %s\n", data.description);
    if (!make_window()) {
        fprintf(stderr, "korvan_window: no window\n");
        return 2;
    }
    ok = session();
    /* Ends any session a failure left open; returns when none is left. */
    KorvanCleanup();
    drop_window();
    if (!ok) return 1;
    printf("korvan_window: session done\n");
    return 0;
}
