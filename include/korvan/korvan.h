/*
 * korvan: the Session Level Interface (SLI) of the LUA API.
 *
 * Fill a LUA_VERB_RECORD (luarec.h) and hand it to one of the three entry
 * points; they differ only in how a verb that completes later is signalled:
 *   SLI       sets the event in lua_post_handle (Windows: an event HANDLE;
 *             Linux: an eventfd descriptor, written with 1),
 *   SLI_CALL  calls the routine in lua_post_handle with the record,
 *   Korvan    posts the "Korvan" message to a window (Linux: a kvq queue).
 * A verb either completes before the call returns (lua_prim_rc is final and
 * nothing is signalled) or returns LUA_IN_PROGRESS with LUA_FLAG2_IN_PROGRESS
 * set and is signalled exactly once later.
 */
#ifndef KORVAN_KORVAN_H
#define KORVAN_KORVAN_H

#include "luarec.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(KORVAN_BUILDING)
#    define KORVAN_EXPORT __declspec(dllexport)
#  else
#    define KORVAN_EXPORT __declspec(dllimport)
#  endif
#else
#  define KORVAN_EXPORT __attribute__((visibility("default")))
#endif

/* The window a Korvan verb reports to: an HWND on Windows, a kvq queue on Linux. */
#if defined(_WIN32)
typedef void *KORVAN_WINDOW;
#else
typedef struct kvq *KORVAN_WINDOW;
#endif

typedef struct KORVAN_STARTUP_DATA {
    uint16_t version;            /* always 1 */
    char description[29];        /* 28 characters and a NUL */
} KORVAN_STARTUP_DATA;

/* Results of Korvan and KorvanStartup. */
#define KORVAN_OK                 0
#define KORVAN_VERSION_TOO_LOW    3
#define KORVAN_REGISTER_FAILED    4
#define KORVAN_NOT_A_WINDOW       10
#define KORVAN_NOT_STARTED        11

KORVAN_EXPORT void LUA_ENTRY SLI(LUA_VERB_RECORD *vcb);
KORVAN_EXPORT void LUA_ENTRY SLI_CALL(LUA_VERB_RECORD *vcb);
KORVAN_EXPORT int32_t LUA_ENTRY Korvan(KORVAN_WINDOW hwnd, LUA_VERB_RECORD *vcb);
KORVAN_EXPORT int32_t LUA_ENTRY KorvanStartup(uint16_t version, KORVAN_STARTUP_DATA *data);
KORVAN_EXPORT int32_t LUA_ENTRY KorvanCleanup(void);

#if !defined(_WIN32)
/*
 * Linux stands in for windows with message queues. A queue holds messages
 * of (message identity, wParam, lParam) as a window's queue would; the
 * "Korvan" message carries wParam 0 and lParam the record's address.
 * Message identities are those KorvanStartup registered; kvq_message_id
 * looks one up by name ("Korvan", "KorvanBind", "KorvanStsn").
 */
typedef struct KVQ_MESSAGE {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
} KVQ_MESSAGE;

KORVAN_EXPORT KORVAN_WINDOW kvq_create(void);
/* Destroys the queue; it stops being a window at once and pending messages go. */
KORVAN_EXPORT void kvq_destroy(KORVAN_WINDOW q);
/* A descriptor that polls readable while the queue holds a message. */
KORVAN_EXPORT int kvq_fd(KORVAN_WINDOW q);
/* Takes the oldest message, waiting up to timeout_ms (-1 = for ever).
 * Returns 1 with *msg filled, 0 on time-out, -1 when q is not a live queue. */
KORVAN_EXPORT int kvq_get(KORVAN_WINDOW q, KVQ_MESSAGE *msg, int timeout_ms);
/* As kvq_get without waiting; remove 0 leaves the message in the queue. */
KORVAN_EXPORT int kvq_peek(KORVAN_WINDOW q, KVQ_MESSAGE *msg, int remove);
/* The registered identity of a message name, 0 when never registered. */
KORVAN_EXPORT uint32_t kvq_message_id(const char *name);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVAN_KORVAN_H */
