/* An application built against the installed korvan only: it opens a
 * session on LU "APP1" against the standard host, sends a line, takes the
 * echo and closes. Completions arrive through SLI with an event: a Win32
 * event on Windows, an eventfd on Linux. */
#include <stdio.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <korvan/korvan.h>

#if defined(_WIN32)
static HANDLE ev;
static int open_event(void) { return (ev = CreateEventA(NULL, FALSE, FALSE, NULL)) != NULL; }
static int wait_event(void) { return WaitForSingleObject(ev, 10000) == WAIT_OBJECT_0; }
#else
static int ev;
static int open_event(void) { return (ev = eventfd(0, EFD_CLOEXEC)) >= 0; }
static int wait_event(void) {
    uint64_t n;
    struct pollfd p = {ev, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(ev, &n, sizeof n) == (ssize_t)sizeof n;
}
#endif

/* Issues the verb and waits (at most 10 s) if it went in progress. */
static int run(LUA_VERB_RECORD *v, const char *what) {
    v->common.lua_verb = LUA_VERB;
    memcpy(v->common.lua_luname, "APP1    ", 8);
    v->common.lua_post_handle = (uintptr_t)ev;
    SLI(v);
    if ((v->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) && !wait_event()) {
        printf("app: %s timed out\n", what);
        return 0;
    }
    printf("app: %s 0x%04X 0x%08X\n", what, v->common.lua_prim_rc, (unsigned)v->common.lua_sec_rc);
    return v->common.lua_prim_rc == LUA_OK;
}

int main(void) {
    LUA_VERB_RECORD v;
    unsigned char buf[64];
    /* The library checks that a data buffer can be read and written, so a
     * send cannot point at a string literal. */
    unsigned char line[] = "installed";
    if (!open_event()) return 2;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_OPEN;
    v.common.lua_verb_length = LUA_OPEN_MAX_LENGTH;
    v.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    if (!run(&v, "SLI_OPEN")) return 1;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_SEND;
    v.common.lua_verb_length = LUA_SEND_LENGTH;
    v.common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    v.common.lua_data_ptr = line;
    v.common.lua_data_length = 9;
    if (!run(&v, "SLI_SEND")) return 1;

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_RECEIVE;
    v.common.lua_verb_length = LUA_RECEIVE_LENGTH;
    v.common.lua_flag1 = LUA_FLOW_LU_NORM;
    v.common.lua_data_ptr = buf;
    v.common.lua_max_length = sizeof buf;
    if (!run(&v, "SLI_RECEIVE")) return 1;
    if (v.common.lua_data_length != 9 || memcmp(buf, "installed", 9) != 0) {
        printf("app: the echo differs\n");
        return 1;
    }

    memset(&v, 0, sizeof v);
    v.common.lua_opcode = SLI_CLOSE;
    v.common.lua_verb_length = LUA_CLOSE_LENGTH;
    if (!run(&v, "SLI_CLOSE")) return 1;
    printf("app: session done\n");
    return 0;
}
