/*
 * dravik's host side: what a test (or a person) uses to play the SSCP and
 * the primary LU behind the RUI sessions the library opens with RUI_CALL.
 *
 * Plain C types only: the library and the test program each carry their own
 * C++ runtime, so nothing of the standard library crosses this boundary.
 * host.hpp adds a header-only C++ layer on top.
 *
 * Every function may be called from any thread at any time, also from inside
 * a completion routine. None of them calls a completion routine itself. A
 * wait inside a completion routine holds back the other completions of that
 * service thread until it ends.
 *
 * What RUI_CALL itself does with a record it cannot take: it comes back at
 * once (lua_flag2 bit 0x40 clear, no routine call) with
 *   LUA_INVALID_VERB_RECORD      lua_verb is not LUA_VERB
 *   LUA_INVALID_VERB             an opcode other than RUI_INIT..RUI_PURGE
 *   LUA_PARAMETER_CHECK and      LUA_INVALID_POST_HANDLE no readable routine
 *                                LUA_BAD_SESSION_ID  lua_sid is not one of dravik's
 *                                LUA_INVALID_LUNAME  a blank name, or not the session's
 *                                LUA_INVALID_FLOW    not exactly one flow bit
 *                                LUA_BAD_DATA_PTR    no (accessible) buffer for the length
 *                                LUA_RECEIVE_ALREADY_ACTIVE  a read is outstanding on the flow
 *                                LUA_NO_RECEIVE_TO_PURGE     the named read is not outstanding
 *   LUA_STATE_CHECK / LUA_UNEXPECTED_RUI_VERB  the record is still outstanding
 *   LUA_UNSUCCESSFUL / LUA_SESSION_ALREADY_OPEN  RUI_INIT of an LU in session
 *   LUA_SESSION_FAILURE / LUA_NO_SESION  the session has ended
 * A null record, or one that is not accessible memory, is left untouched.
 * Completed verbs: RUI_PURGE's read LUA_CANCELLED / 0; reads ended by
 * RUI_TERM LUA_CANCELLED / LUA_SESSION_TERMINATED; an RU longer than
 * lua_max_length LUA_UNSUCCESSFUL / LUA_DATA_TRUNCATED. lua_verb_length is
 * not checked: only the common part of the record is used.
 *
 * Session identifiers are the RUI session ids RUI_INIT returned (lua_sid):
 * 0xD7 in the top byte and a 24-bit counter below, so a stale id names no
 * newer session until the counter has gone round.
 * Flows are flow numbers: LU_NORM 0, SSCP_NORM 1, LU_EXP 2, SSCP_EXP 3.
 */
#ifndef DRAVIK_HOST_H
#define DRAVIK_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <korvan/luarec.h>

#if defined(_WIN32)
#  if defined(DRAVIK_BUILDING)
#    define DRAVIK_API __declspec(dllexport)
#  else
#    define DRAVIK_API __declspec(dllimport)
#  endif
#else
#  define DRAVIK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the functions that return int: 0 or a positive value for
 * success, one of these for failure. */
#define DRAVIK_OK            0
#define DRAVIK_E_TIMEOUT    -1   /* nothing matched before the time was up */
#define DRAVIK_E_NOSESSION  -2   /* no live RUI session with that id */
#define DRAVIK_E_PARAM      -3   /* a bad argument */
#define DRAVIK_E_NOTFOUND   -4   /* no such write, verb or file */
#define DRAVIK_E_SYNTAX     -5   /* a host description that does not parse */
#define DRAVIK_E_NOMEM      -6

#define DRAVIK_ANY          -1   /* wildcard for int fields of DRAVIK_MATCH */

/* ---- whole service --------------------------------------------------- */

/* Forget every session (nothing of them completes any more), every held or
 * queued completion, the write log, all completion rules and the link-lost
 * switch, and go back to the standard host described by DRAVIK_HOST_FILE
 * (or the built-in defaults). Meant for a test's SetUp/TearDown, when the
 * records of the previous test may already be gone. */
DRAVIK_API void dravik_reset(void);

/* Wait until no completion is queued or running and no host action is
 * waiting for its timer. DRAVIK_OK or DRAVIK_E_TIMEOUT. */
DRAVIK_API int dravik_wait_idle(uint32_t timeout_ms);

/* Completion routine calls that returned a value other than 0 (a routine
 * returns 0), since the last dravik_reset. */
DRAVIK_API uint32_t dravik_routine_nonzero_returns(void);

/* The link to the host is lost (on = 1): every outstanding RUI_READ and
 * RUI_WRITE of every session, held ones included, completes at once with
 * LUA_SESSION_FAILURE / LUA_NO_SESION, and every later RUI_INIT, RUI_READ
 * and RUI_WRITE fails the same way. RUI_TERM and RUI_PURGE keep working.
 * on = 0 restores the link for new sessions. */
DRAVIK_API void dravik_link_lost(int on);

/* The same for one session alone (its path to the host fails): its
 * outstanding RUI_READs and RUI_WRITEs, held ones included, complete at once
 * with LUA_SESSION_FAILURE / LUA_NO_SESION and its later ones fail the same
 * way; RUI_TERM and RUI_PURGE keep working. Other sessions are not touched.
 * DRAVIK_OK or DRAVIK_E_NOSESSION. */
DRAVIK_API int dravik_session_lost(uint32_t sid);

/* For a client that looks at lua_flag2 / lua_prim_rc right after RUI_CALL
 * returns: call this once it has looked. From the first call on, no
 * completion of a verb this thread issues is written into its record
 * before the thread's next dravik_looked (or a second has passed), so the
 * look always sees the verb as RUI_CALL left it, however long the thread
 * was held up, and a thread checker sees the look ordered before the
 * completion. A verb that completes later keeps in_progress set, so other
 * callers need no wait to read it safely. */
DRAVIK_API void dravik_looked(void);

/* ---- sessions ---------------------------------------------------------- */

DRAVIK_API int dravik_session_count(void);
/* Copies up to max live session ids into sids; returns how many exist. */
DRAVIK_API int dravik_sessions(uint32_t *sids, int max);
/* The live session of an LU (name as in lua_luname, NUL-terminated or 8
 * bytes, blank padding optional), or 0. */
DRAVIK_API uint32_t dravik_find_session(const char *luname);
/* Wait until the LU has a live session; its id or 0 on timeout. */
DRAVIK_API uint32_t dravik_wait_session(const char *luname, uint32_t timeout_ms);
/* Wait until the session has ended (RUI_TERM). DRAVIK_OK or
 * DRAVIK_E_TIMEOUT. */
DRAVIK_API int dravik_wait_session_end(uint32_t sid, uint32_t timeout_ms);

/* ---- what the library wrote ------------------------------------------ */

/* One RUI_WRITE the host received, in the order of arrival over all
 * sessions. Writes that were refused or failed by a completion rule never
 * reached the host and are not logged. */
typedef struct DRAVIK_WRITE {
    uint32_t index;          /* position in the log, from 0 */
    uint32_t sid;
    char     luname[9];      /* as in lua_luname, NUL added */
    uint8_t  flow;           /* flow number */
    uint8_t  th[6];          /* as the host got it: requests carry the
                                service's sequence number in bytes 4-5 */
    uint8_t  rh[3];
    uint8_t  is_response;    /* RH byte 0 bit 0x80 */
    uint8_t  negative;       /* a response with RTI set */
    uint8_t  code;           /* a request: the message type the host sees
                                (LU_DATA, SSCP_DATA or the request code);
                                a response: the message type of the host's
                                request it answers (e.g. 0x31 for BIND), or
                                0 when none matches its sequence number */
    uint8_t  violation;      /* a library write that broke a strict rule
                                (dravik_write_violation says which); 0 in
                                what the host sent */
    uint32_t length;         /* RU bytes; dravik_write_data gets them */
    uint32_t sense;          /* negative response: its first four bytes,
                                high byte first (0x08010000) */
} DRAVIK_WRITE;

/* Which writes dravik_wait_write looks for. Fields at DRAVIK_ANY (or 0 for
 * sid and luname) match everything. */
typedef struct DRAVIK_MATCH {
    uint32_t    sid;         /* 0 = any session */
    const char *luname;      /* NULL = any LU */
    int         flow;        /* flow number or DRAVIK_ANY */
    int         response;    /* 1 responses, 0 requests, DRAVIK_ANY */
    int         code;        /* DRAVIK_WRITE.code or DRAVIK_ANY */
    int         negative;    /* 1 negative, 0 positive, DRAVIK_ANY */
} DRAVIK_MATCH;

#define DRAVIK_MATCH_ALL { 0, NULL, DRAVIK_ANY, DRAVIK_ANY, DRAVIK_ANY, DRAVIK_ANY }

/* Number of writes logged so far. */
DRAVIK_API uint32_t dravik_write_count(void);
/* The write at index; DRAVIK_OK or DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_get_write(uint32_t index, DRAVIK_WRITE *out);
/* Copies up to size bytes of the write's RU; returns the RU's full length,
 * or DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_write_data(uint32_t index, void *buf, uint32_t size);
/* Wait for the first write at or after index `from` that matches; returns
 * its index (and fills out when not NULL), or DRAVIK_E_TIMEOUT. */
DRAVIK_API int dravik_wait_write(const DRAVIK_MATCH *match, uint32_t from,
                                 uint32_t timeout_ms, DRAVIK_WRITE *out);

/* ---- strict host: the SNA rules every library write is checked against --
 *
 * docs/hostfile.md gives each rule in full. A request that breaks one gets
 * a negative response with the rule's sense when it asked for a response
 * (and the host acts on it no further); a response that breaks one is
 * ignored. Either way it is recorded. With the standard host off the host
 * answers nothing and only records. `strict off` in a host file turns the
 * checks off, `strict unbind` ends the session with UNBIND after the first.
 *
 * X(name, number, sense) */
#define DRAVIK_STRICT_RULES(X)                          \
    X(DRAVIK_V_NO_SESSION,     1, 0x80050000u)          \
    X(DRAVIK_V_TRAFFIC_RESET,  2, 0x20050000u)          \
    X(DRAVIK_V_CATEGORY,       3, 0x40110000u)          \
    X(DRAVIK_V_REQUEST_CODE,   4, 0x40120000u)          \
    X(DRAVIK_V_FI,             5, 0x400F0000u)          \
    X(DRAVIK_V_RU_LENGTH,      6, 0x10020000u)          \
    X(DRAVIK_V_RESPONSE_FORM,  7, 0x40140000u)          \
    X(DRAVIK_V_CHAIN,          8, 0x20020000u)          \
    X(DRAVIK_V_CHAIN_RQD,      9, 0x40070000u)          \
    X(DRAVIK_V_CHAIN_CD,      10, 0x40090000u)          \
    X(DRAVIK_V_CHAIN_BB,      11, 0x40030000u)          \
    X(DRAVIK_V_CHAIN_EB,      12, 0x40040000u)          \
    X(DRAVIK_V_BRACKET,       13, 0x20030000u)          \
    X(DRAVIK_V_DIRECTION,     14, 0x20040000u)          \
    X(DRAVIK_V_INIT_ACTIVE,   15, 0x08150000u)          \
    X(DRAVIK_V_RSP_STRAY,     16, 0x200E0000u)          \
    X(DRAVIK_V_RSP_UNASKED,   17, 0x200F0000u)          \
    X(DRAVIK_V_RSP_CATEGORY,  18, 0x40110000u)          \
    X(DRAVIK_V_RSP_SENSE,     19, 0x40130000u)          \
    X(DRAVIK_V_RSP_CHAIN,     20, 0x20020000u)          \
    X(DRAVIK_V_RSP_DR,        21, 0x40140000u)          \
    X(DRAVIK_V_RSP_DATA,      22, 0x10010000u)

#define DRAVIK_V_ENUM_(name, number, sense) name = number,
enum { DRAVIK_STRICT_RULES(DRAVIK_V_ENUM_) DRAVIK_V_END_ };
#undef DRAVIK_V_ENUM_

typedef struct DRAVIK_VIOLATION {
    uint32_t index;          /* position in the list, from 0 */
    uint32_t write_index;    /* the write that broke it (dravik_get_write) */
    uint32_t sid;
    char     luname[9];
    uint8_t  flow;
    uint8_t  th[6];          /* as the host got it */
    uint8_t  rh[3];
    uint8_t  is_response;
    uint8_t  answered;       /* 1: the host sent a negative response with sense */
    uint8_t  unbound;        /* 1: the host then ended the session (strict unbind) */
    uint8_t  first[8];       /* the RU's first bytes (length says how many are real) */
    uint16_t rule;           /* DRAVIK_V_* */
    uint32_t length;
    uint32_t sense;          /* the rule's sense code, high byte first on the wire */
} DRAVIK_VIOLATION;

/* Violations recorded since the last dravik_reset, over all sessions. */
DRAVIK_API uint32_t dravik_violation_count(void);
/* The violation at index: DRAVIK_OK or DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_get_violation(uint32_t index, DRAVIK_VIOLATION *out);
/* One line for a reader (rule, sense, session, flow, TH, RH, first bytes,
 * what the host did), NUL-terminated within size; returns the text's full
 * length, or DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_violation_text(uint32_t index, char *buf, uint32_t size);
/* The index of the violation a logged write committed (for a flow view
 * marking the RU), or DRAVIK_E_NOTFOUND when it broke no rule. */
DRAVIK_API int dravik_write_violation(uint32_t write_index);
/* The rule's short name ("chaining", ...), or NULL for an unknown number. */
DRAVIK_API const char *dravik_rule_name(int rule);

/* ---- what the host sent ------------------------------------------------ */

/* Every RU the host sent to the library (the standard host's and those of
 * dravik_send), in the order sent, as DRAVIK_WRITE records: `index` is the
 * number of library writes logged before the send, so the two logs merge in
 * time order; `code` is the request's message type, or for a response the
 * message type of the library's request it answers (0 when none matches). */
DRAVIK_API uint32_t dravik_host_send_count(void);
DRAVIK_API int dravik_get_host_send(uint32_t index, DRAVIK_WRITE *out);
/* Copies up to size bytes of the RU; returns its full length or
 * DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_host_send_data(uint32_t index, void *buf, uint32_t size);

/* When a logged RU was logged (host 0: the library's write at index, host 1:
 * the host's send at index), in microseconds on dravik_now_us's clock.
 * DRAVIK_OK or DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_log_time(int host, uint32_t index, uint64_t *us);
/* A monotonic clock in microseconds, the one the logs are stamped with. */
DRAVIK_API uint64_t dravik_now_us(void);

/* ---- sending as the host ------------------------------------------------ */

/* Send one RU on a flow of a session. It is queued on the flow until an
 * RUI_READ takes it (at once when one is waiting). th NULL: the host builds
 * the TH; a request gets the host's next sequence number on that flow, a
 * response the sequence number of the library's last request on that flow.
 * th given: used as it is. rh: the three RH bytes. */
DRAVIK_API int dravik_send(uint32_t sid, int flow, const uint8_t *th,
                           const uint8_t rh[3], const void *ru, uint32_t length);
/* Answer a logged request of the library: positive when sense is 0,
 * otherwise negative with the sense code (high byte first on the wire).
 * Uses the request's flow, sequence number and RU category. */
DRAVIK_API int dravik_respond(uint32_t write_index, uint32_t sense);

/* ---- how verbs complete --------------------------------------------------- */

#define DRAVIK_LATER        0  /* on a service thread, after RUI_CALL (default) */
#define DRAVIK_INSIDE       1  /* complete before RUI_CALL returns, no routine call;
                                  a read with nothing queued still waits */
#define DRAVIK_DUPLICATE    2  /* refused at once: prim (0x1400 if 0), sec
                                  (LUA_DUPLICATE_REFUSED_87 if 0), nothing done */
#define DRAVIK_FAIL         3  /* fails with prim/sec, delivered later; nothing done */
#define DRAVIK_FAIL_INSIDE  4  /* fails with prim/sec before RUI_CALL returns */
#define DRAVIK_HOLD         5  /* does its work, but the completion waits for
                                  dravik_release */

typedef struct DRAVIK_RULE {
    uint16_t opcode;         /* RUI_INIT..RUI_PURGE, 0 = every verb */
    uint8_t  flows;          /* flow bits (LUA_FLOW_*) of reads and writes, 0 = any */
    uint8_t  mode;           /* DRAVIK_LATER .. DRAVIK_HOLD */
    uint32_t sid;            /* 0 = every session */
    uint16_t prim;           /* codes for DUPLICATE and FAIL */
    uint16_t pad;
    uint32_t sec;
    uint32_t count;          /* 0 = every matching verb until changed;
                                n = only the next n matching verbs */
} DRAVIK_RULE;

/* Adds a rule. The most recently added rule that matches a verb decides;
 * a counted rule is used up after count verbs. Returns DRAVIK_OK. */
DRAVIK_API int dravik_set_completion(const DRAVIK_RULE *rule);
/* Removes every rule: all verbs complete DRAVIK_LATER again. */
DRAVIK_API void dravik_clear_completions(void);

/* ---- outstanding verbs ------------------------------------------------- */

#define DRAVIK_STATE_WAITING 1  /* a read waiting for data */
#define DRAVIK_STATE_HELD    2  /* done, completion held for dravik_release */
#define DRAVIK_STATE_QUEUED  3  /* completion on its way to the routine */

typedef struct DRAVIK_VERB {
    uint32_t token;          /* names this verb for dravik_release */
    uint32_t sid;
    LUA_VERB_RECORD *record;
    uint16_t opcode;
    uint8_t  flow;           /* flow number, 0xFF for verbs without one */
    uint8_t  state;          /* DRAVIK_STATE_* */
} DRAVIK_VERB;

/* Copies up to max outstanding verbs of a session (0 = all) into out, in
 * the order they were issued; returns how many there are. */
DRAVIK_API int dravik_outstanding(uint32_t sid, DRAVIK_VERB *out, int max);
/* Wait until a verb with this opcode (0 any) and state (0 any) is
 * outstanding on the session (0 any); DRAVIK_OK and *out, or timeout. */
DRAVIK_API int dravik_wait_outstanding(uint32_t sid, uint16_t opcode, int state,
                                       uint32_t timeout_ms, DRAVIK_VERB *out);
/* Lets a held completion go to its routine (in the order released).
 * DRAVIK_OK or DRAVIK_E_NOTFOUND. */
DRAVIK_API int dravik_release(uint32_t token);
/* Releases every held completion of a session (0 = all), oldest first;
 * returns how many. */
DRAVIK_API int dravik_release_all(uint32_t sid);

/* ---- the standard host -------------------------------------------------- */

/* Describe the standard host (docs/hostfile.md gives the language). The
 * new description applies to sessions whose RUI_INIT comes afterwards, its
 * whole-service settings (standard, latency) at once. DRAVIK_OK, DRAVIK_E_NOTFOUND (file),
 * or DRAVIK_E_SYNTAX with the line number in *line when line is not NULL. */
DRAVIK_API int dravik_host_load_file(const char *path, int *line);
DRAVIK_API int dravik_host_load_text(const char *text, int *line);
/* Why the last load failed, DRAVIK_HOST_FILE's included: "line 3: 300 is
 * not a BIND RU size: ...", "cannot be opened: No such file or directory".
 * Copies it into buf (cut to size - 1, NUL added) and returns its length;
 * "" after no failure. */
DRAVIK_API int dravik_host_error(char *buf, uint32_t size);
/* The secondary of an RUI_INIT refused (LUA_SESSION_FAILURE) while the host
 * file named by DRAVIK_HOST_FILE cannot be read or has a line that does not
 * parse; the reason was written on stderr when dravik loaded it. A
 * description loaded with dravik_host_load_file / _text ends it. */
#define DRAVIK_HOST_FILE_UNUSABLE 0x0000F1D0u
/* on = 0: the standard host stays silent; the test plays the host with
 * dravik_send and dravik_respond. Writes are logged either way. */
DRAVIK_API void dravik_host_standard(int on);
/* Make the host start an exchange on a session now (the same commands as
 * the "do" lines of a host file): "SHUTD", "CLEAR SDT", "CLEAR",
 * "SDT", "UNBIND 1", "UNBIND 2" (followed by a new BIND and SDT),
 * "BIND", "DATA text", "SSCP text", and "REJECT kind sense [count]" to
 * refuse the session's next requests of a kind. DRAVIK_OK, DRAVIK_E_NOSESSION or
 * DRAVIK_E_SYNTAX. */
DRAVIK_API int dravik_host_command(uint32_t sid, const char *command);

#ifdef __cplusplus
}
#endif

#endif
