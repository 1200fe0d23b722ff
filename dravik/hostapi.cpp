// The exported host API (host.h): a thin layer over the service state.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dravik/host.h"
#include "dravik/service.h"
#include "platform/os.h"

using namespace dravik;

namespace {

// Nothing thrown inside dravik crosses into the caller.
template <class R, class F>
R guard(R onError, F f) {
    try {
        // The result of f passes through unchanged, so R must be able to carry both normal results
        // and onError. The wrapped functions return DRAVIK_E_NOMEM or 0 when something throws.
        return f();
    } catch (...) {
        return onError;
    }
}

// Holds the service lock for one scope, so early returns and exceptions release it too. Copying is
// deleted because a copy would unlock a second time. Code that drops the lock inside such a scope
// must take it again before the scope ends.
struct Locked {
    Locked() { lockService(); }
    ~Locked() { unlockService(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Waits until pred() holds (called with the lock held) or the time is up.
template <class Pred>
bool waitFor(u32 timeoutMs, Pred pred) {
    Locked l;
    // The first test comes before any event is made, so a condition that already holds costs no
    // wait, and a timeout of 0 is a plain poll.
    if (pred()) return true;
    if (timeoutMs == 0) return false;
    os::Event* ev = os::eventCreate(false, false);
    if (!ev) return false;
    try {
        // The lock has been held since pred() failed, so no change made under it can slip in
        // between that test and this registration. If registration throws, the event is not yet
        // shared and is closed here.
        addWaiter(ev);
    } catch (...) {
        os::eventClose(ev);
        throw;
    }
    u64 deadline = os::monotonicMs() + timeoutMs;
    bool ok = false;
    for (;;) {
        u64 now = os::monotonicMs();
        if (now >= deadline) break;
        // The lock must be dropped while sleeping, or no other thread could make the change being
        // waited for.
        unlockService();
        // The loop test above guarantees now < deadline, so the difference lies between 1 and
        // timeoutMs and fits in a u32. With a timeout of 500 and a wake after 200 ms, the next
        // wait is for 300.
        os::eventWait(ev, static_cast<u32>(deadline - now));
        lockService();
        // The predicate runs after each wait, including one that ran out, so a change arriving at
        // the last moment still counts. A wake for some unrelated change just goes round again
        // with the time left.
        if (pred()) { ok = true; break; }
    }
    // Unregister before closing, so that nobody can signal a closed event. Both happen with the
    // lock held.
    removeWaiter(ev);
    os::eventClose(ev);
    return ok;
}

std::string nameKey(const char* luname) {
    // Names are compared as eight characters padded with blanks, without a terminator: "LU1"
    // becomes "LU1" and five blanks, and a longer name is cut to its first eight. A null name
    // gives eight blanks.
    char n[8];
    std::memset(n, ' ', 8);
    if (luname) {
        std::size_t len = strnlen(luname, 8);
        std::memcpy(n, luname, len);
    }
    return luKey(n);
}

bool matches(const DRAVIK_MATCH* m, const DRAVIK_WRITE& w) {
    // No match structure at all accepts every write. Otherwise all the given fields must agree:
    // sid 0 and a null luname mean any, while the other fields use DRAVIK_ANY, since 0 is a real
    // value for them.
    if (!m) return true;
    if (m->sid && m->sid != w.sid) return false;
    if (m->luname && nameKey(m->luname) != luKey(w.luname)) return false;
    if (m->flow != DRAVIK_ANY && m->flow != w.flow) return false;
    // Flags are compared as true or false, so any nonzero value in the match means yes.
    if (m->response != DRAVIK_ANY && (m->response != 0) != (w.is_response != 0)) return false;
    if (m->code != DRAVIK_ANY && m->code != w.code) return false;
    if (m->negative != DRAVIK_ANY && (m->negative != 0) != (w.negative != 0)) return false;
    return true;
}

const LoggedWrite* logged(u32 index) {
    Service& S = svc();
    // Indexes keep counting when old entries leave the front of the log; logBase is the index of
    // the first one still there. With logBase 100 and 20 entries, 100 to 119 are valid. Testing
    // index < logBase first keeps the unsigned subtraction from wrapping. The returned pointer is
    // good only while the lock is held.
    if (index < S.logBase || index - S.logBase >= S.log.size()) return nullptr;
    return &S.log[index - S.logBase];
}

int loadText(const std::string& text, int* line) {
    // Parsing goes into a fresh description and runs without the lock. The current host is
    // replaced only after success, so a text with an error leaves it as it was.
    auto d = std::make_shared<HostDescription>();
    std::string why;
    // Zero means the text parsed; any other value is the number of the offending line, which goes
    // both to the caller and into lastLoadError.
    int bad = parseHostDescription(text, *d, &why);
    if (line) *line = bad;
    Locked l;
    if (bad) {
        svc().lastLoadError = "line " + std::to_string(bad) + ": " + why;
        return DRAVIK_E_SYNTAX;
    }
    svc().hostFileError.clear();
    svc().host = d;
    // The description's own settings replace whatever was set before, including a choice made
    // through dravik_host_standard.
    svc().standardHost = d->standard;
    svc().latencyMs = d->latency;
    return DRAVIK_OK;
}

}  // namespace

extern "C" {

DRAVIK_API void dravik_reset(void) {
    guard(0, [&]() -> int {
        Locked l;
        resetService();
        // A routine of the old sessions may still be running on a service
        // thread; wait for it, unless the caller is that routine.
        if (onServiceThread()) return 0;
        os::Event* ev = os::eventCreate(false, false);
        if (!ev) return 0;
        try {
            addWaiter(ev);
        } catch (...) {
            os::eventClose(ev);
            throw;
        }
        while (svc().running.load() > 0) {
            unlockService();
            // The wait is cut into 100 ms pieces, so the running count is looked at again even if
            // no signal comes. The lock is free meanwhile, which lets a routine that needs it
            // finish.
            os::eventWait(ev, 100);
            lockService();
        }
        removeWaiter(ev);
        os::eventClose(ev);
        return 0;
    });
}

DRAVIK_API int dravik_wait_idle(uint32_t timeout_ms) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        bool self = false;
        {
            // This lock has its own block because waitFor takes the lock itself and must be able
            // to release it fully while it sleeps.
            Locked l;
            self = onServiceThread();
        }
        int mine = self ? 1 : 0;   // a routine asking counts itself as running
        // From a service thread, a pendingWork() of 1 is the caller itself and counts as idle;
        // from any other thread it must drop to 0.
        return waitFor(timeout_ms, [mine] { return pendingWork() <= mine; }) ? DRAVIK_OK : DRAVIK_E_TIMEOUT;
    });
}

DRAVIK_API uint32_t dravik_routine_nonzero_returns(void) {
    return guard<uint32_t>(0, [&]() -> uint32_t {
        Locked l;
        return svc().nonzeroReturns.load();
    });
}

namespace {

// Completes at once, as failed by a lost link, every outstanding read and
// write of session s (every session when s is null). Lock held.
void failOutstanding(Session* s) {
    for (auto& kv : allVerbs()) {
        Verb* v = kv.second;
        if (s && v->session != s) continue;
        if (v->opcode != RUI_READ && v->opcode != RUI_WRITE) continue;
        // A queued verb already has its completion on the way, so its outcome is left alone.
        if (v->state == DRAVIK_STATE_QUEUED) continue;
        // A verb with a result keeps it, except when it is held: its completion has not gone out
        // yet, so the lost link overrides the result.
        if (v->hasResult && v->state != DRAVIK_STATE_HELD) continue;
        // Whatever result was prepared earlier is wiped before the failure codes go in, so the
        // completion does not carry data along with an error.
        v->hasRu = false;
        v->setSeq = false;
        v->prim = LUA_SESSION_FAILURE;
        v->sec = LUA_NO_SESION;
        v->mode = DRAVIK_LATER;
        finishVerb(v);
    }
    // Called even when no verb was failed, because the callers have also changed the link or
    // session state.
    notifyWaiters();
}

}  // namespace

DRAVIK_API void dravik_link_lost(int on) {
    guard(0, [&]() -> int {
        Locked l;
        Service& S = svc();
        // Turning the flag off affects later work only; verbs already failed by the loss stay
        // failed.
        S.linkLost = on != 0;
        if (on) failOutstanding(nullptr);
        return 0;
    });
}

DRAVIK_API int dravik_session_lost(uint32_t sid) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        Locked l;
        Session* s = findSession(sid);
        if (!s) return DRAVIK_E_NOSESSION;
        // Marked before the verbs are failed, with the lock held throughout, so no other thread
        // under the lock sees one without the other.
        s->lost = true;
        failOutstanding(s);
        return DRAVIK_OK;
    });
}

DRAVIK_API void dravik_looked(void) {
    guard(0, [&]() -> int {
        Locked l;
        markLooked();
        return 0;
    });
}

DRAVIK_API int dravik_session_count(void) {
    Locked l;
    return sessionCount();
}

DRAVIK_API int dravik_sessions(uint32_t* sids, int max) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        Locked l;
        int n = 0;
        for (Worker* w : svc().workers)
            for (auto& kv : w->sessions) {
                // Counting goes on past max, so the result is the total and not the number stored:
                // with 3 sessions and max 2, two sids are written and 3 is returned. A null sids
                // just counts.
                if (sids && n < max) sids[n] = kv.first;
                ++n;
            }
        return n;
    });
}

DRAVIK_API uint32_t dravik_find_session(const char* luname) {
    Locked l;
    auto it = svc().byName.find(nameId(nameKey(luname)));
    // 0 stands for no session here, as it stands for any session in the filters.
    return it == svc().byName.end() ? 0 : it->second;
}

DRAVIK_API uint32_t dravik_wait_session(const char* luname, uint32_t timeout_ms) {
    return guard<uint32_t>(0u, [&]() -> uint32_t {
        const u64 key = nameId(nameKey(luname));
        u32 sid = 0;
        // The outcome of waitFor can be ignored: sid stays 0 unless the predicate found the name.
        waitFor(timeout_ms, [&] {
            auto it = svc().byName.find(key);
            if (it == svc().byName.end()) return false;
            sid = it->second;
            return true;
        });
        return sid;
    });
}

DRAVIK_API int dravik_wait_session_end(uint32_t sid, uint32_t timeout_ms) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        // A sid that is not known at the time of the call counts as ended, so the wait succeeds at
        // once.
        return waitFor(timeout_ms, [sid] { return findSession(sid) == nullptr; }) ? DRAVIK_OK : DRAVIK_E_TIMEOUT;
    });
}

DRAVIK_API uint32_t dravik_write_count(void) {
    Locked l;
    // One past the newest write, counting those no longer kept. Taken before an action and passed
    // as `from` to dravik_wait_write, it limits the search to writes made after that point.
    return svc().logBase + static_cast<u32>(svc().log.size());
}

DRAVIK_API int dravik_get_write(uint32_t index, DRAVIK_WRITE* out) {
    Locked l;
    const LoggedWrite* w = logged(index);
    if (!w) return DRAVIK_E_NOTFOUND;
    // The entry is copied out because a pointer into the log would not outlive the lock.
    if (out) *out = w->info;
    return DRAVIK_OK;
}

DRAVIK_API int dravik_write_data(uint32_t index, void* buf, uint32_t size) {
    Locked l;
    const LoggedWrite* w = logged(index);
    if (!w) return DRAVIK_E_NOTFOUND;
    std::size_t n = std::min<std::size_t>(size, w->data.size());
    if (n && buf) std::memcpy(buf, w->data.data(), n);
    // The full length is returned even when the buffer was shorter, so a first call with a null
    // buffer and size 0 tells how much room is needed. writeData in host.hpp relies on this.
    return static_cast<int>(w->data.size());
}

DRAVIK_API uint32_t dravik_host_send_count(void) {
    Locked l;
    return svc().hostLogBase + static_cast<u32>(svc().hostLog.size());
}

static const LoggedWrite* hostLogged(uint32_t index) {
    Service& S = svc();
    // Same index rule as logged(), applied to the separate log of what the host sent. The two logs
    // number their entries independently.
    if (index < S.hostLogBase || index - S.hostLogBase >= S.hostLog.size()) return nullptr;
    return &S.hostLog[index - S.hostLogBase];
}

DRAVIK_API uint64_t dravik_now_us(void) { return os::monotonicUs(); }

DRAVIK_API int dravik_log_time(int host, uint32_t index, uint64_t* us) {
    Locked l;
    const LoggedWrite* w = host ? hostLogged(index) : logged(index);
    if (!w) return DRAVIK_E_NOTFOUND;
    if (us) *us = w->timeUs;
    return DRAVIK_OK;
}

DRAVIK_API int dravik_host_error(char* buf, uint32_t size) {
    Locked l;
    const std::string& e = svc().lastLoadError;
    if (buf && size) {
        // One byte is kept for the terminator: a size of 10 takes at most 9 characters. The
        // returned length is that of the whole message without the terminator, so a result of size
        // or more means it was cut.
        const std::size_t n = std::min<std::size_t>(size - 1, e.size());
        std::memcpy(buf, e.data(), n);
        buf[n] = '\0';
    }
    return static_cast<int>(e.size());
}

DRAVIK_API int dravik_get_host_send(uint32_t index, DRAVIK_WRITE* out) {
    Locked l;
    const LoggedWrite* w = hostLogged(index);
    if (!w) return DRAVIK_E_NOTFOUND;
    if (out) *out = w->info;
    return DRAVIK_OK;
}

DRAVIK_API int dravik_host_send_data(uint32_t index, void* buf, uint32_t size) {
    Locked l;
    const LoggedWrite* w = hostLogged(index);
    if (!w) return DRAVIK_E_NOTFOUND;
    std::size_t n = std::min<std::size_t>(size, w->data.size());
    if (n && buf) std::memcpy(buf, w->data.data(), n);
    return static_cast<int>(w->data.size());
}

DRAVIK_API uint32_t dravik_violation_count(void) {
    Locked l;
    // Counts violations no longer kept as well, so a loop from 0 can meet indexes that give
    // DRAVIK_E_NOTFOUND and has to skip them, as violations() in host.hpp does.
    return svc().violationBase + static_cast<u32>(svc().violations.size());
}

static const DRAVIK_VIOLATION* violationAt(uint32_t index) {
    Service& S = svc();
    if (index < S.violationBase || index - S.violationBase >= S.violations.size()) return nullptr;
    return &S.violations[index - S.violationBase].info;
}

DRAVIK_API int dravik_get_violation(uint32_t index, DRAVIK_VIOLATION* out) {
    Locked l;
    const DRAVIK_VIOLATION* v = violationAt(index);
    if (!v) return DRAVIK_E_NOTFOUND;
    if (out) *out = *v;
    return DRAVIK_OK;
}

DRAVIK_API int dravik_violation_text(uint32_t index, char* buf, uint32_t size) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        std::string text;
        {
            // The lock covers the lookup and the making of the text; the string is then a private
            // copy, and the caller's buffer is filled without the lock.
            Locked l;
            const DRAVIK_VIOLATION* v = violationAt(index);
            if (!v) return DRAVIK_E_NOTFOUND;
            text = violationText(*v);
        }
        if (buf && size) {
            std::size_t n = std::min<std::size_t>(text.size(), size - 1);
            std::memcpy(buf, text.data(), n);
            buf[n] = '\0';
        }
        return static_cast<int>(text.size());
    });
}

DRAVIK_API int dravik_write_violation(uint32_t write_index) {
    Locked l;
    auto& m = svc().violationOfWrite;
    auto it = m.find(write_index);
    return it == m.end() ? DRAVIK_E_NOTFOUND : static_cast<int>(it->second);
}

DRAVIK_API const char* dravik_rule_name(int rule) { return strictRuleName(rule); }

DRAVIK_API int dravik_wait_write(const DRAVIK_MATCH* match, uint32_t from, uint32_t timeout_ms,
                                 DRAVIK_WRITE* out) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        int found = DRAVIK_E_TIMEOUT;
        // Lives outside the predicate so that each wake goes on where the last scan stopped. If
        // writes 10 to 12 did not match, the next pass starts at 13.
        u32 next = from;
        waitFor(timeout_ms, [&] {
            Service& S = svc();
            // Entries may have left the front of the log since the last pass, or before the call.
            // Moving up to logBase keeps the subtraction below from wrapping; the entries that are
            // gone are passed over.
            if (next < S.logBase) next = S.logBase;
            for (; next < S.logBase + S.log.size(); ++next) {
                const DRAVIK_WRITE& w = S.log[next - S.logBase].info;
                if (matches(match, w)) {
                    if (out) *out = w;
                    found = static_cast<int>(next);
                    return true;
                }
            }
            return false;
        });
        return found;
    });
}

DRAVIK_API int dravik_send(uint32_t sid, int flow, const uint8_t* th, const uint8_t rh[3], const void* ru,
                           uint32_t length) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        // A null ru is accepted only with length 0, which sends an empty one. Arguments are
        // checked before the session is looked up, so a bad flow on an unknown sid gives
        // DRAVIK_E_PARAM.
        if (flow < 0 || flow >= LUA_FLOW_COUNT || !rh || (length && !ru) || length > 0xFFFF) return DRAVIK_E_PARAM;
        Locked l;
        Session* s = findSession(sid);
        if (!s) return DRAVIK_E_NOSESSION;
        const u8* p = static_cast<const u8*>(ru);
        hostSend(*s, static_cast<u8>(flow), rh, Bytes(p, p + length), th);
        return DRAVIK_OK;
    });
}

DRAVIK_API int dravik_respond(uint32_t write_index, uint32_t sense) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        Locked l;
        const LoggedWrite* w = logged(write_index);
        if (!w) return DRAVIK_E_NOTFOUND;
        // Only a request can be answered, so the index of a logged response is refused.
        if (w->info.is_response) return DRAVIK_E_PARAM;
        // The log outlives sessions: the write may still be found after its session has ended.
        Session* s = findSession(w->info.sid);
        if (!s) return DRAVIK_E_NOSESSION;
        hostRespond(*s, *w, sense);
        return DRAVIK_OK;
    });
}

DRAVIK_API int dravik_set_completion(const DRAVIK_RULE* rule) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        if (!rule || rule->mode > DRAVIK_HOLD) return DRAVIK_E_PARAM;
        // Opcode 0 passes the check without being in the range; any other value must lie between
        // RUI_INIT and RUI_PURGE.
        if (rule->opcode && (rule->opcode < RUI_INIT || rule->opcode > RUI_PURGE)) return DRAVIK_E_PARAM;
        Locked l;
        svc().rules.push_back(*rule);
        rulesChanged();
        return DRAVIK_OK;
    });
}

DRAVIK_API void dravik_clear_completions(void) {
    Locked l;
    svc().rules.clear();
    rulesChanged();
}

DRAVIK_API int dravik_outstanding(uint32_t sid, DRAVIK_VERB* out, int max) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        Locked l;
        int n = 0;
        for (auto& kv : allVerbs()) {
            const Verb* v = kv.second;
            // A verb not tied to a session is reported with sid 0. It therefore shows up when all
            // sessions are asked for, and not under a particular sid.
            u32 vs = v->session ? v->session->sid : 0;
            if (sid && vs != sid) continue;
            if (out && n < max) {
                DRAVIK_VERB& o = out[n];
                o.token = v->token;
                o.sid = vs;
                o.record = v->rec;
                o.opcode = v->opcode;
                o.flow = v->flow;
                // An internal state of 0 is shown to callers as DRAVIK_STATE_WAITING; the other
                // states pass through as they are.
                o.state = v->state ? v->state : u8(DRAVIK_STATE_WAITING);
            }
            ++n;
        }
        return n;
    });
}

DRAVIK_API int dravik_wait_outstanding(uint32_t sid, uint16_t opcode, int state, uint32_t timeout_ms,
                                       DRAVIK_VERB* out) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        bool ok = waitFor(timeout_ms, [&] {
            // The first match in issue order: each service thread's first,
            // the earliest of those.
            const Verb* first = nullptr;
            for (Worker* w : svc().workers)
                forEachVerb(*w, [&](const Verb* v) {
                    u32 vs = v->session ? v->session->sid : 0;
                    u8 st = v->state ? v->state : u8(DRAVIK_STATE_WAITING);
                    // Zero in sid, opcode or state leaves that test out. The state is compared
                    // after 0 has been turned into DRAVIK_STATE_WAITING, so callers can ask for
                    // waiting verbs by that name.
                    if ((sid && vs != sid) || (opcode && v->opcode != opcode) || (state && st != state)) return;
                    // The lowest token is taken as the earliest issued across all service threads:
                    // if two threads offer 7 and 5, 5 wins.
                    if (!first || v->token < first->token) first = v;
                });
            if (const Verb* v = first) {
                u32 vs = v->session ? v->session->sid : 0;
                u8 st = v->state ? v->state : u8(DRAVIK_STATE_WAITING);
                // Filled inside the predicate, because the verb may be gone once the lock is
                // released.
                if (out) {
                    out->token = v->token;
                    out->sid = vs;
                    out->record = v->rec;
                    out->opcode = v->opcode;
                    out->flow = v->flow;
                    out->state = st;
                }
                return true;
            }
            return false;
        });
        return ok ? DRAVIK_OK : DRAVIK_E_TIMEOUT;
    });
}

DRAVIK_API int dravik_release(uint32_t token) {
    Locked l;
    Verb* v = findVerb(token);
    // A token that exists but whose verb is not held gets the same answer as an unknown one.
    if (!v || v->state != DRAVIK_STATE_HELD) return DRAVIK_E_NOTFOUND;
    queueCompletion(v);
    return DRAVIK_OK;
}

DRAVIK_API int dravik_release_all(uint32_t sid) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        Locked l;
        int n = 0;
        for (auto& kv : allVerbs()) {
            Verb* v = kv.second;
            if (v->state != DRAVIK_STATE_HELD) continue;
            // Verbs without a session are released only by a call with sid 0.
            if (sid && (!v->session || v->session->sid != sid)) continue;
            queueCompletion(v);
            ++n;
        }
        return n;
    });
}

DRAVIK_API int dravik_host_load_file(const char* path, int* line) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        // Set before anything can fail, so a missing path or unreadable file leaves 0 and only a
        // syntax error gives a line number.
        if (line) *line = 0;
        if (!path) return DRAVIK_E_PARAM;
        std::string text, why;
        // The file is read before the lock is taken. On failure the lock is needed just to store
        // the reason, which dravik_host_error returns.
        if (!readHostFile(path, text, why)) {
            Locked l;
            svc().lastLoadError = why;
            return DRAVIK_E_NOTFOUND;
        }
        return loadText(text, line);
    });
}

DRAVIK_API int dravik_host_load_text(const char* text, int* line) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        if (line) *line = 0;
        if (!text) return DRAVIK_E_PARAM;
        return loadText(text, line);
    });
}

DRAVIK_API void dravik_host_standard(int on) {
    Locked l;
    // Holds until the next successful load, which sets the flag again from its description.
    svc().standardHost = on != 0;
}

DRAVIK_API int dravik_host_command(uint32_t sid, const char* command) {
    return guard<int>(DRAVIK_E_NOMEM, [&]() -> int {
        if (!command) return DRAVIK_E_PARAM;
        Locked l;
        Session* s = findSession(sid);
        if (!s) return DRAVIK_E_NOSESSION;
        return hostCommand(*s, command);
    });
}

}  // extern "C"
