// The service core: the locks, the service threads that deliver completions
// and run the host's timers, and the life of verbs and sessions.
//
// Locking. A session belongs to one service thread (its id modulo their
// number), and that thread's lock guards the session, its verbs, the
// thread's delivery queue and timers. RUI_CALL takes the lock of the
// session's thread only, so sessions on different threads go through the
// service side by side. Shared tables have short locks of their own, taken
// after a thread's lock and never while waiting: the service-wide lock
// (names of sessions, the rules, the next session id), the log's lock
// (write log, host log, violations), one lock per stripe of the record
// index (a record outstanding anywhere is refused), and the waiters' list.
// The host API takes every thread's lock in index order, then the
// service-wide and the log's (lockService), so it sees the whole service
// at rest, as before; a value it alone writes (the host's description,
// linkLost, looks, generation) can be read under any single thread's lock.
// A session's completions are still delivered by one thread in the order
// they were decided, and RUI_TERM still needs no memory: its record is
// made at RUI_INIT and queueing it links the verb itself.
#include "dravik/service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "platform/os.h"
#include "platform/rui.h"

namespace dravik {

// Completions go to a few threads, one per processor up to a limit; a
// session always uses the same one, so its completions arrive in the order
// they were decided.
constexpr int kMinWorkers = 4;
constexpr int kMaxWorkers = 16;

int workerCount() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(n), kMinWorkers, kMaxWorkers);
}


#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace {

inline void unseenWritesBegin() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
}

inline void unseenWritesEnd() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

// Created while the library loads, before any thread can call in.
struct Locks {
    os::CritSec* shard[kMaxWorkers] = {};
    os::CritSec* global = nullptr;
    os::CritSec* log = nullptr;
    os::CritSec* stripe[kRecordStripes] = {};
    os::CritSec* waiters = nullptr;
};
Locks makeLocks() {
    Locks l;
    for (auto& c : l.shard) c = os::critCreate();
    l.global = os::critCreate();
    l.log = os::critCreate();
    for (auto& c : l.stripe) c = os::critCreate();
    l.waiters = os::critCreate();
    return l;
}
Locks g_locks = makeLocks();
// Nesting of lockService; only a holder of the service-wide lock touches it.
int g_allDepth = 0;
// Attempts before a lock blocks, 16 spin hints apart (some 10 to 40
// microseconds in all).
constexpr int kLockSpins = 100;
std::atomic<Service*> g_svc{nullptr};

// The load-time creation failed: one more try, there is no way on.
os::CritSec* need(os::CritSec*& c) {
    if (!c) {
        c = os::critCreate();
        if (!c) std::abort();
    }
    return c;
}

// A thread that blocks on a lock at once must be woken by the holder,
// which costs far more than the few microseconds it is held: try for a
// little while before blocking.
void enter(os::CritSec*& slot) {
    os::CritSec* c = need(slot);
    for (int i = 0; i < kLockSpins; ++i) {
        if (os::critTryEnter(c)) return;
        for (int k = 0; k < 16; ++k) os::cpuRelax();
    }
    os::critEnter(c);
}

void workerMain(void* arg);

#if !defined(_WIN32)
// A forked child has none of the parent's service threads, and any lock
// may have been held by one of them. The child starts over on first use:
// new locks now (the child has one thread while this runs), a new service
// with its own threads when it is first called. The parent's sessions are
// not the child's; the host's description carries over.
Service* g_inherited = nullptr;
void restartInChild() {
    g_locks = makeLocks();
    g_allDepth = 0;
    if (Service* old = g_svc.load()) g_inherited = old;
    g_svc = nullptr;
}
const int g_forkHook = pthread_atfork(nullptr, nullptr, restartInChild);
#endif
}  // namespace

bool readHostFile(const char* path, std::string& text, std::string& why) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    char buf[4096];
    std::size_t n;
    text.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool bad = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (bad) {
        why = std::string("cannot be read: ") + std::strerror(err);
        return false;
    }
    return true;
}

namespace {

void loadDefaultHost(Service& s) {
    auto d = std::make_shared<HostDescription>();
    d->globalPtr = std::make_shared<const HostConfig>(d->global);
    s.hostFileError.clear();
    const char* path = std::getenv("DRAVIK_HOST_FILE");
    if (path && *path) {
        // A host file the user asked for and cannot have is an error an
        // application notices: its RUI_INITs fail rather than meet a host
        // other than the one described.
        std::string text, why;
        if (!readHostFile(path, text, why)) {
            s.hostFileError = "host file " + std::string(path) + " (DRAVIK_HOST_FILE) " + why;
        } else {
            HostDescription parsed;
            int line = parseHostDescription(text, parsed, &why);
            if (line != 0)
                s.hostFileError = "host file " + std::string(path) + " (DRAVIK_HOST_FILE), line " +
                                  std::to_string(line) + ": " + why;
            else
                *d = std::move(parsed);
        }
        if (!s.hostFileError.empty()) {
            s.lastLoadError = s.hostFileError;
            std::fprintf(stderr, "dravik: %s; every RUI_INIT fails with LUA_SESSION_FAILURE / "
                                 "DRAVIK_HOST_FILE_UNUSABLE until it is mended\n", s.hostFileError.c_str());
        }
    }
    s.standardHost = d->standard;
    s.latencyMs = d->latency;
    s.host = d;
}

}  // namespace

void lockShard(int index) { enter(g_locks.shard[index]); }

// A service thread woken while its lock is held would wake only to block on
// the lock: it is woken once the lock is released.
void unlockShard(int index) {
    Worker* w = svc().workers[static_cast<std::size_t>(index)];
    const bool wake = w->wakePending;
    w->wakePending = false;
    os::critLeave(g_locks.shard[index]);
    // Workers live as long as the process.
    if (wake) os::eventSet(w->wake);
}

void lockGlobal() { enter(g_locks.global); }
void unlockGlobal() { os::critLeave(g_locks.global); }
void lockLog() { enter(g_locks.log); }
void unlockLog() { os::critLeave(g_locks.log); }

void lockService() {
    Service& S = svc();
    for (std::size_t i = 0; i < S.workers.size(); ++i) enter(g_locks.shard[i]);
    enter(g_locks.global);
    enter(g_locks.log);
    ++g_allDepth;
}

void unlockService() {
    Service& S = svc();
    const bool outer = --g_allDepth == 0;
    Worker* wake[kMaxWorkers];
    int n = 0;
    if (outer)
        for (Worker* w : S.workers)
            if (w->wakePending) {
                w->wakePending = false;
                wake[n++] = w;
            }
    os::critLeave(g_locks.log);
    os::critLeave(g_locks.global);
    for (std::size_t i = S.workers.size(); i-- > 0;) os::critLeave(g_locks.shard[i]);
    for (int i = 0; i < n; ++i) os::eventSet(wake[i]->wake);
}

void wakeWorker(Worker* w) { w->wakePending = true; }

namespace {

Service* makeService() {
    auto* made = new Service;
#if !defined(_WIN32)
    if (g_inherited != nullptr) {
        // The parent's service is left as it was (its threads are not here).
        made->host = g_inherited->host;
        made->standardHost = g_inherited->standardHost;
        made->latencyMs = g_inherited->latencyMs;
        made->hostFileError = g_inherited->hostFileError;  // a bad DRAVIK_HOST_FILE stays bad
        made->lastLoadError = g_inherited->lastLoadError;
        made->nextSid = g_inherited->nextSid;  // a parent's id never names a child's session
        g_inherited = nullptr;
    } else {
        loadDefaultHost(*made);
    }
#else
    loadDefaultHost(*made);
#endif
    const int workers = workerCount();
    for (int i = 0; i < workers; ++i) {
        auto* w = new Worker;
        w->index = i;
        w->wake = os::eventCreate(false, false);
        made->workers.push_back(w);
    }
    return made;
}

}  // namespace

Service& svc() {
    Service* s = g_svc.load(std::memory_order_acquire);
    if (s) return *s;
    enter(g_locks.global);
    s = g_svc.load(std::memory_order_relaxed);
    if (!s) {
        s = makeService();
        g_svc.store(s, std::memory_order_release);
        // The threads start once the service is published: each takes its
        // own lock first.
        for (Worker* w : s->workers) {
            if (!w->wake || os::threadCreate(workerMain, w, 0, &w->thread) != 0) {
                std::fprintf(stderr, "dravik: cannot start a service thread (error %u)\n", os::lastError());
                std::abort();
            }
        }
    }
    os::critLeave(g_locks.global);
    return *s;
}

Worker& workerOf(u32 sid) {
    Service& S = svc();
    return *S.workers[sid % S.workers.size()];
}

namespace {
std::size_t stripeOf(const LUA_VERB_RECORD* rec) {
    const auto a = reinterpret_cast<std::uintptr_t>(rec);
    return (a >> 4 ^ a >> 10) % kRecordStripes;
}
}  // namespace

bool recordFind(LUA_VERB_RECORD* rec, Verb** verb, int* worker) {
    Service& S = svc();
    const std::size_t k = stripeOf(rec);
    enter(g_locks.stripe[k]);
    auto it = S.byRecord[k].find(rec);
    const bool found = it != S.byRecord[k].end();
    // The verb's thread is set before it is indexed and never changes; the
    // verb is taken out of the index before it is deleted.
    if (found && verb) *verb = it->second;
    if (found && worker) *worker = it->second->worker;
    os::critLeave(g_locks.stripe[k]);
    return found;
}

void recordInsert(LUA_VERB_RECORD* rec, Verb* v) {
    Service& S = svc();
    const std::size_t k = stripeOf(rec);
    enter(g_locks.stripe[k]);
    try {
        S.byRecord[k][rec] = v;
    } catch (...) {
        os::critLeave(g_locks.stripe[k]);
        throw;
    }
    os::critLeave(g_locks.stripe[k]);
}

void recordErase(LUA_VERB_RECORD* rec, const Verb* v) {
    Service& S = svc();
    const std::size_t k = stripeOf(rec);
    enter(g_locks.stripe[k]);
    auto it = S.byRecord[k].find(rec);
    if (it != S.byRecord[k].end() && it->second == v) S.byRecord[k].erase(it);
    os::critLeave(g_locks.stripe[k]);
}

std::map<u32, Verb*> allVerbs() {
    std::map<u32, Verb*> all;
    for (Worker* w : svc().workers) forEachVerb(*w, [&](Verb* v) { all.emplace(v->token, v); });
    return all;
}

Verb* findVerb(u32 token) {
    Verb* found = nullptr;
    for (Worker* w : svc().workers)
        forEachVerb(*w, [&](Verb* v) {
            if (v->token == token) found = v;
        });
    return found;
}

int sessionCount() {
    std::size_t n = 0;
    for (Worker* w : svc().workers) n += w->sessions.size();
    return static_cast<int>(n);
}

void rulesChanged() { svc().ruleCount.store(static_cast<u32>(svc().rules.size()), std::memory_order_relaxed); }

void markLooked() {
    Service& S = svc();
    ++S.looks[os::currentThreadId()];
    for (Worker* w : S.workers)
        if (!w->queue.empty()) wakeWorker(w);
}

void noteIssuer(Verb& v) {
    Service& S = svc();
    v.issuer = os::currentThreadId();
    v.issuedAt = os::monotonicMs();
    auto it = S.looks.find(v.issuer);
    v.needLook = it == S.looks.end() ? 0 : it->second + 1;
}

namespace {

// Whether the head of a queue may go now; else when to look again.
bool deliverable(const Verb& v, u64 now, u64& due) {
    Service& S = svc();
    u64 ready = v.issuedAt + S.latencyMs + (S.latencyMs ? 1 : 0);
    if (v.needLook) {
        // Its issuer calls dravik_looked after every look: wait for that,
        // or for a second at the most.
        auto it = S.looks.find(v.issuer);
        if (it != S.looks.end() && it->second >= v.needLook) {
            ready = 0;
        } else {
            ready = std::max(ready, v.issuedAt + 1000);
        }
    }
    if (ready <= now) return true;
    due = ready;
    return false;
}

}  // namespace

void notifyWaiters() {
    Service& S = svc();
    // A waiter registers while it holds every thread's lock, so a change
    // made under any of them after that sees the count.
    if (S.nWaiters.load(std::memory_order_relaxed) == 0) return;
    enter(g_locks.waiters);
    for (void* e : S.waiters) os::eventSet(static_cast<os::Event*>(e));
    os::critLeave(g_locks.waiters);
}

void addWaiter(void* ev) {
    Service& S = svc();
    enter(g_locks.waiters);
    try {
        S.waiters.push_back(ev);
    } catch (...) {
        os::critLeave(g_locks.waiters);
        throw;
    }
    S.nWaiters.store(static_cast<int>(S.waiters.size()), std::memory_order_relaxed);
    os::critLeave(g_locks.waiters);
}

void removeWaiter(void* ev) {
    Service& S = svc();
    enter(g_locks.waiters);
    auto& w = S.waiters;
    for (auto it = w.begin(); it != w.end(); ++it)
        if (*it == ev) { w.erase(it); break; }
    S.nWaiters.store(static_cast<int>(S.waiters.size()), std::memory_order_relaxed);
    os::critLeave(g_locks.waiters);
}

bool onServiceThread() {
    u32 me = os::currentThreadId();
    for (Worker* w : svc().workers)
        if (w->threadId == me) return true;
    return false;
}

u8 flowFromBit(u8 bits) {
    switch (bits) {
    case LUA_FLOW_LU_NORM: return LU_NORM;
    case LUA_FLOW_LU_EXP: return LU_EXP;
    case LUA_FLOW_SSCP_NORM: return SSCP_NORM;
    case LUA_FLOW_SSCP_EXP: return SSCP_EXP;
    default: return kNoFlow;
    }
}

u8 bitFromFlow(u8 flow) {
    static const u8 bits[LUA_FLOW_COUNT] = {LUA_FLOW_LU_NORM, LUA_FLOW_SSCP_NORM, LUA_FLOW_LU_EXP,
                                            LUA_FLOW_SSCP_EXP};
    return flow < LUA_FLOW_COUNT ? bits[flow] : 0;
}

bool isExpedited(u8 flow) { return flow == LU_EXP || flow == SSCP_EXP; }
bool isSscpFlow(u8 flow) { return flow == SSCP_NORM || flow == SSCP_EXP; }

u8 messageTypeOf(const Ru& ru, u8 flow) {
    if (ru.rh[0] & LUA_RH0_RRI) return LUA_MESSAGE_TYPE_RSP;
    if ((ru.rh[0] & LUA_RH0_RUCAT) == LUA_RH0_FMD)
        return isSscpFlow(flow) ? LUA_MESSAGE_TYPE_SSCP_DATA : LUA_MESSAGE_TYPE_LU_DATA;
    return ru.data.empty() ? 0 : ru.data[0];
}

Session* findSession(u32 sid) {
    Worker& w = workerOf(sid);
    auto it = w.sessions.find(sid);
    return it == w.sessions.end() ? nullptr : it->second;
}

u64 nameId(const std::string& key8) {
    u64 id = 0;
    std::memcpy(&id, key8.data(), std::min<std::size_t>(key8.size(), sizeof id));
    return id;
}

std::string luKey(const char* name8) {
    std::string k(name8, 8);
    for (char& c : k)
        if (c == '\0') c = ' ';
    return k;
}

void applyResult(Verb& v, bool inCall) {
    LUA_COMMON& c = v.rec->common;
    u16 prim = v.prim;
    u32 sec = v.sec;
    u8 flag2 = c.lua_flag2;
    if (v.opcode == RUI_READ) {
        if (v.hasRu) {
            std::size_t len = v.ru.data.size();
            std::size_t n = std::min<std::size_t>(len, c.lua_max_length);
            if (n > 0) std::memcpy(c.lua_data_ptr, v.ru.data.data(), n);
            c.lua_data_length = static_cast<u16>(n);
            std::memcpy(c.lua_th, v.ru.th, 6);
            std::memcpy(c.lua_rh, v.ru.rh, 3);
            c.lua_message_type = messageTypeOf(v.ru, v.flow);
            flag2 = static_cast<u8>((flag2 & ~LUA_FLOW_MASK) | bitFromFlow(v.flow));
            if (len > n && prim == LUA_OK) {
                prim = LUA_UNSUCCESSFUL;
                sec = LUA_DATA_TRUNCATED;
            }
        } else {
            c.lua_data_length = 0;
        }
    } else if (v.opcode == RUI_WRITE && v.setSeq && prim == LUA_OK) {
        c.lua_th[4] = v.seq[0];
        c.lua_th[5] = v.seq[1];
    } else if (v.opcode == RUI_INIT && prim == LUA_OK) {
        c.lua_sid = v.newSid;
    }
    // The in-progress bit tells the caller, when RUI_CALL returns, whether
    // the verb completed inside the call. A later completion leaves it set:
    // the caller may look only after this write, and must still see the
    // verb as outstanding, or it would handle it twice.
    if (inCall) flag2 = static_cast<u8>(flag2 & ~LUA_FLAG2_IN_PROGRESS);
    // The caller read these three when RUI_CALL returned, with nothing
    // between that read and this write a thread checker could see: a real
    // service writes them from outside the process. A thread checker is
    // told not to look at them, and still sees every other field.
    unseenWritesBegin();
    c.lua_prim_rc = prim;
    c.lua_sec_rc = sec;
    c.lua_flag2 = flag2;
    unseenWritesEnd();
}

void retireVerb(Verb* v) {
    Worker& W = *svc().workers[static_cast<std::size_t>(v->worker)];
    recordErase(v->rec, v);
    if (Session* s = v->session) {
        auto it = std::find(s->verbs.begin(), s->verbs.end(), v);
        if (it != s->verbs.end()) s->verbs.erase(it);
        if (s->term == v) s->term = nullptr;
        if (v->flow < LUA_FLOW_COUNT && s->read[v->flow] == v) s->read[v->flow] = nullptr;
        if (!s->alive && s->verbs.empty() && !s->term) {
            W.ended.erase(s);
            delete s;
        }
    } else {
        auto it = std::find(W.loose.begin(), W.loose.end(), v);
        if (it != W.loose.end()) W.loose.erase(it);
    }
    delete v;
    notifyWaiters();
}

void queueCompletion(Verb* v) {
    Worker* w = svc().workers[static_cast<std::size_t>(v->worker)];
    v->state = DRAVIK_STATE_QUEUED;
    w->queue.push_back(v);
    wakeWorker(w);
    notifyWaiters();
}

void finishVerb(Verb* v) {
    v->hasResult = true;
    if (v->mode == DRAVIK_HOLD) {
        v->state = DRAVIK_STATE_HELD;
        notifyWaiters();
    } else if (v == svc().workers[static_cast<std::size_t>(v->worker)]->inCall && v->mode == DRAVIK_INSIDE) {
        v->inlineDone = true;       // RUI_CALL hands it back as complete
    } else {
        queueCompletion(v);
    }
}

void completeRead(Verb* v, Ru&& ru) {
    v->hasRu = true;
    v->ru = std::move(ru);
    v->prim = LUA_OK;
    v->sec = 0;
    finishVerb(v);
}

// Notes an RU the host sends, for a reader who wants the whole exchange in
// order: its index is the number of library writes logged before it.
static void logHostSend(const Session& s, u8 flow, const Ru& ru) {
    Service& S = svc();
    LoggedWrite w;
    w.data = ru.data;
    DRAVIK_WRITE& i = w.info;
    Bytes dropped;  // an old send's data, freed once the lock is released
    struct Held {
        Held() { lockLog(); }
        ~Held() { unlockLog(); }
    } held;
    i.index = S.logBase + static_cast<u32>(S.log.size());
    i.sid = s.sid;
    std::memcpy(i.luname, s.luname, 8);
    i.flow = flow;
    std::memcpy(i.th, ru.th, 6);
    std::memcpy(i.rh, ru.rh, 3);
    i.is_response = (ru.rh[0] & LUA_RH0_RRI) != 0;
    i.length = static_cast<u32>(ru.data.size());
    if (!i.is_response) {
        i.code = messageTypeOf(ru, flow);
    } else {
        i.negative = (ru.rh[1] & LUA_RH1_RTI) != 0;
        if (i.negative && ru.data.size() >= 4)
            i.sense = (u32(ru.data[0]) << 24) | (u32(ru.data[1]) << 16) | (u32(ru.data[2]) << 8) | ru.data[3];
        // The library's request it answers: the latest one of the session on
        // that flow with the same sequence number.
        std::size_t looked = 0;
        for (auto it = S.log.rbegin(); it != S.log.rend() && looked < 4096; ++it, ++looked) {
            const DRAVIK_WRITE& l = it->info;
            if (l.sid == s.sid && l.flow == flow && !l.is_response && l.th[4] == ru.th[4] && l.th[5] == ru.th[5]) {
                i.code = l.code;
                break;
            }
        }
    }
    w.timeUs = os::monotonicUs();
    S.hostLog.push_back(std::move(w));
    constexpr std::size_t kKeep = 200000;
    if (S.hostLog.size() > kKeep) {
        dropped.swap(S.hostLog.front().data);
        S.hostLog.pop_front();
        ++S.hostLogBase;
    }
}

void deliverToFlow(Session& s, u8 flow, Ru&& ru) {
    logHostSend(s, flow, ru);
    Verb* r = s.read[flow];
    if (r && !r->hasResult && !s.hasQueued(flow))
        completeRead(r, std::move(ru));
    else
        s.queue(flow).push_back(std::move(ru));
    notifyWaiters();
}

void endSession(Session* s, Verb* term) {
    Service& S = svc();
    Worker& W = *S.workers[static_cast<std::size_t>(s->worker)];
    s->alive = false;
    W.sessions.erase(s->sid);
    lockGlobal();
    auto named = S.byName.find(nameId(luKey(s->luname)));
    if (named != S.byName.end() && named->second == s->sid) S.byName.erase(named);
    unlockGlobal();
    try {
        W.ended.insert(s);
    } catch (...) {
        // Only a reset looks there; the session still goes when its last
        // verb is delivered.
    }
    // Everything still outstanding completes ahead of the RUI_TERM, on the
    // same service thread, so nothing of the session follows the TERM.
    // Queueing changes no session's list: nothing here needs memory.
    bool others = false;
    for (std::size_t i = 0; i < s->verbs.size(); ++i) {
        Verb* u = s->verbs[i];
        if (u == term) continue;
        others = true;
        if (u->state == DRAVIK_STATE_QUEUED) continue;
        if (u->opcode == RUI_READ) {
            u->hasRu = false;
            u->prim = LUA_CANCELLED;
            u->sec = LUA_SESSION_TERMINATED;
        }
        u->mode = DRAVIK_LATER;
        if (!u->hasResult && u->opcode != RUI_READ) {
            u->prim = LUA_SESSION_FAILURE;
            u->sec = LUA_NO_SESION;
        }
        u->hasResult = true;
        queueCompletion(u);
    }
    s->queued.reset();
    term->prim = LUA_OK;
    term->sec = 0;
    if (others && term->mode == DRAVIK_INSIDE) term->mode = DRAVIK_LATER;
    finishVerb(term);
    notifyWaiters();
}

void addTimer(Session& s, u32 delayMs, std::function<void(Session&)> fn) {
    Service& S = svc();
    Worker* w = S.workers[static_cast<std::size_t>(s.worker)];
    Timer t;
    t.sid = s.sid;
    t.generation = S.generation.load(std::memory_order_relaxed);
    t.fn = std::move(fn);
    w->timers.emplace(os::monotonicMs() + delayMs, std::move(t));
    wakeWorker(w);
}

int pendingWork() {
    Service& S = svc();
    int n = S.running.load();
    for (Worker* w : S.workers) n += static_cast<int>(w->queue.size() + w->timers.size());
    return n;
}

void resetService() {
    Service& S = svc();
    ++S.generation;
    for (Worker* w : S.workers) {
        w->queue.clear();
        w->timers.clear();
        forEachVerb(*w, [](Verb* v) { delete v; });
        w->loose.clear();
        for (auto& kv : w->sessions) delete kv.second;
        w->sessions.clear();
        for (Session* z : w->ended) delete z;
        w->ended.clear();
    }
    for (int k = 0; k < kRecordStripes; ++k) {
        enter(g_locks.stripe[k]);
        S.byRecord[k].clear();
        os::critLeave(g_locks.stripe[k]);
    }
    S.byName.clear();
    S.rules.clear();
    rulesChanged();
    S.linkLost = false;
    S.log.clear();
    S.logBase = 0;
    S.hostLog.clear();
    S.hostLogBase = 0;
    S.nonzeroReturns = 0;
    S.violations.clear();
    S.violationBase = 0;
    S.violationOfWrite.clear();
    loadDefaultHost(S);
    notifyWaiters();
}

namespace {

// The first queued verb that may go now and has nothing of its own session
// queued ahead of it: a verb still inside its latency holds back its own
// session, not the others. Null when none; due then says when to look
// again.
Verb* pickNext(Worker& w, u64 now, u64& due) {
    constexpr std::size_t kWindow = 256;
    Session* waiting[kWindow];
    std::size_t nWaiting = 0;
    std::size_t i = 0;
    for (Verb* v = w.queue.head; v && i < kWindow; v = v->qnext, ++i) {
        Session* s = v->session;
        bool behind = false;
        for (std::size_t k = 0; k < nWaiting && !behind; ++k) behind = waiting[k] == s;
        if (behind) continue;
        u64 d = 0;
        if (deliverable(*v, now, d)) return v;
        if (due == 0 || d < due) due = d;
        if (s) waiting[nWaiting++] = s;
    }
    if (w.queue.size() > kWindow && (due == 0 || now + 1 < due)) due = now + 1;
    return nullptr;
}

void workerMain(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    lockShard(w->index);
    w->threadId = os::currentThreadId();
    for (;;) {
        Service& S = svc();
        u64 now = os::monotonicMs();
        while (!w->timers.empty() && w->timers.begin()->first <= now) {
            Timer t = std::move(w->timers.begin()->second);
            w->timers.erase(w->timers.begin());
            if (t.generation != S.generation.load(std::memory_order_relaxed)) continue;
            if (Session* s = findSession(t.sid)) {
                try {
                    t.fn(*s);
                } catch (...) {
                    // Out of memory: the host skips this step.
                }
            }
            notifyWaiters();
        }
        // A caller looks at lua_flag2 and lua_prim_rc right after RUI_CALL
        // returns; a completion written into the record before then would
        // look like one made inside the call. So none is delivered sooner
        // than the latency after its RUI_CALL ended (+1: the clock counts
        // whole milliseconds), or, for a caller that says when it has
        // looked, before it has.
        u64 due = 0;
        if (Verb* v = pickNext(*w, now, due)) {
            w->queue.erase(v);
            LUA_VERB_RECORD* rec = v->rec;
            RuiCompletion routine = v->routine;
            applyResult(*v, false);
            bool initDone = v->opcode == RUI_INIT && v->prim == LUA_OK && v->session && v->session->alive;
            Session* s = v->session;
            retireVerb(v);
            if (initDone) {
                try {
                    hostOnInitDelivered(*s);
                } catch (...) {
                }
            }
            ++S.running;
            unlockShard(w->index);
            const int result = routine(rec);
            lockShard(w->index);
            if (result != 0) ++S.nonzeroReturns;
            --S.running;
            notifyWaiters();
            continue;
        }
        if (!w->timers.empty() && (due == 0 || w->timers.begin()->first < due)) due = w->timers.begin()->first;
        u32 wait = os::kInfinite;
        if (due) wait = due > now ? static_cast<u32>(std::min<u64>(due - now, 60000)) : 0;
        unlockShard(w->index);
        os::eventWait(w->wake, wait);
        lockShard(w->index);
    }
}

}  // namespace

}  // namespace dravik
