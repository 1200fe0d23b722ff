// dravik's inner state: RUI sessions, outstanding verbs, the service threads
// that deliver completions, the host's timers and the write log. No
// completion routine is ever called while any of its locks is held.
//
// Locks (service.cpp has the whole story), always taken in this order:
//   1. a service thread's lock (lockShard): its Worker and every session it
//      serves, with their verbs. A session's thread is fixed by its id.
//   2. the service-wide lock (lockGlobal): names of sessions, rules, the
//      next session id.
//   3. the log's lock (lockLog): write log, host log, violations.
//   4. a stripe of the record index, then the waiters' list (inside
//      service.cpp only).
// lockService takes every service thread's lock and then 2 and 3: what is
// written only under it (the host's description, linkLost, looks,
// generation, latencyMs, standardHost) may be read under any one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <korvan/luarec.h>

#include "platform/os.h"
#include "platform/rui.h"

#include "dravik/host.h"
#include "dravik/hostconf.h"

namespace dravik {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Bytes = std::vector<u8>;

constexpr u8 kNoFlow = 0xFF;

// Flow number from a single flow bit (LUA_FLOW_*), kNoFlow otherwise.
u8 flowFromBit(u8 bits);
u8 bitFromFlow(u8 flow);
bool isExpedited(u8 flow);
bool isSscpFlow(u8 flow);

// One RU on its way from the host to a read.
struct Ru {
    u8 th[6] = {};
    u8 rh[3] = {};
    Bytes data;
};

// The message type a reader gets for an RU arriving on a flow.
u8 messageTypeOf(const Ru& ru, u8 flow);

struct Session;

// One verb that has not been delivered yet. Every outstanding read is one
// of these: the members go largest first, so that none pads.
struct Verb {
    Session* session = nullptr;      // null for a failed RUI_INIT
    LUA_VERB_RECORD* rec = nullptr;
    RuiCompletion routine = nullptr;
    Verb* qprev = nullptr;           // its service thread's delivery queue
    Verb* qnext = nullptr;
    Ru ru;
    u64 issuedAt = 0;                // monotonic ms its RUI_CALL ended
    u64 needLook = 0;                // its issuer's dravik_looked count to wait for (0 none)
    u32 token = 0;
    u32 sid = 0;                     // sid the verb was issued on (0 for INIT)
    u32 sec = 0;
    u32 newSid = 0;                  // RUI_INIT: the id to return
    u32 issuer = 0;                  // thread that issued it
    int worker = 0;
    u16 opcode = 0;
    u16 prim = 0;
    u8 flow = kNoFlow;
    u8 state = 0;                    // DRAVIK_STATE_*
    u8 mode = DRAVIK_LATER;
    bool hasResult = false;          // decided; waits for its delivery
    bool hasRu = false;              // a read that took an RU
    bool setSeq = false;             // a write of a request: TH bytes 4-5
    u8 seq[2] = {};
    bool inlineDone = false;         // completed inside its RUI_CALL
};

// What the host remembers of a request it sent, to know what a response
// of the library answers.
struct SentRequest {
    u16 seq = 0;
    u8 flow = 0;
    u8 code = 0;
    u8 extra = 0;                    // UNBIND: its type
    u8 rh[3] = {};
    u8 head[3] = {};                 // the RU's first bytes (an NS header)
    u8 headLen = 0;
    bool answered = false;           // the library has responded to it
};

// The session's parameters as the strict checks see them: from the BIND
// the library accepted (or the image its response to a negotiable BIND
// carried).
struct BindParams {
    u32 libMaxRu = 0;                // BIND byte 10; 0 = no limit
    u32 hostMaxRu = 0;               // BIND byte 11; 0 = no limit
    u8 mode = 0;                     // byte 7 bits 0-1: 0 FDX, 1 HDX contention, 2 HDX flip-flop
    bool libSendsFirst = false;      // HDX-FF reset state (byte 7 bit 7): the secondary sends
    bool brackets = false;           // byte 6 bit 2
    bool libMayEndBracket = false;   // byte 5 bit 7
};

// What the strict checks follow of one session.
struct StrictState {
    Bytes bindSent;                  // the host's latest BIND, until answered (then empty)
    bool bound = false;              // +RSP(BIND) written, no +RSP(UNBIND) since
    bool active = false;             // data traffic active: +RSP(SDT), no +RSP(CLEAR) since
    BindParams bind;
    bool libHasDirection = true;     // HDX-FF
    bool inBracket = false;
    bool hostChainEnds = false;      // the host's open LU_NORM chain began with EB
    bool chainOpen[LUA_FLOW_COUNT] = {};    // the library's chain on a normal flow
    bool chainDropped[LUA_FLOW_COUNT] = {}; // its rest is discarded after a violation
    bool chainEnds[LUA_FLOW_COUNT] = {};    // the library's open chain began with EB
    bool initOut = false;            // an INITSELF not refused, nor undone by NOTIFY/NSPE
    u16 initSeq = 0;
    bool unbindSent = false;         // strict unbind has ended the session
};

struct Violation {
    DRAVIK_VIOLATION info{};
};

// The standard host's view of one session.
struct HostState {
    std::shared_ptr<const HostConfig> conf;
    bool bindSent = false;
    bool bound = false;
    bool inSession = false;
    bool firedInSession = false;
    bool sscpSeen = false;           // the library wrote on SSCP_NORM
    bool initTimerArmed = false;
    u8 afterClear = 0;               // what follows +RSP to CLEAR
    std::vector<RejectRule> rejects; // the description's, then REJECT commands
    std::vector<u32> rejectsUsed;    // per reject rule
    std::vector<Ru> chain;           // LU_NORM chain being received
    std::vector<Ru> sscpChain;       // SSCP_NORM chain being received
    bool chainRejected = false;
    u32 chainsEchoed = 0;
};

struct Session {
    u32 sid = 0;
    char luname[8] = {};
    bool alive = true;
    bool lost = false;                    // dravik_session_lost: its reads and writes fail
    int worker = 0;
    u16 libSeq[LUA_FLOW_COUNT] = {};      // last number given to a library request
    u16 hostSeq[LUA_FLOW_COUNT] = {};     // last number of a host request
    bool libSeqSeen[LUA_FLOW_COUNT] = {};
    // RUs no read has taken yet, per flow: made when the first one waits.
    // A session whose reads are outstanding never needs them.
    std::unique_ptr<std::list<Ru>[]> queued;
    Verb* read[LUA_FLOW_COUNT] = {};      // the outstanding read per flow
    std::vector<Verb*> verbs;             // outstanding, in issue order (not the TERM)
    Verb* spareTerm = nullptr;            // made at RUI_INIT: ending never needs memory
    Verb* term = nullptr;                 // the RUI_TERM, until it is delivered
    // The host's requests, every flow in one list (in the order sent):
    // a list holds nothing while empty, a deque a block per flow.
    std::list<SentRequest> sent;
    u16 sentOn[LUA_FLOW_COUNT] = {};      // entries of sent per flow
    HostState host;
    StrictState strict;

    bool hasQueued(u8 flow) const { return queued && !queued[flow].empty(); }
    // Gives the queues back once every one is empty.
    void dropEmptyQueues() {
        if (!queued) return;
        for (int f = 0; f < LUA_FLOW_COUNT; ++f)
            if (!queued[f].empty()) return;
        queued.reset();
    }
    // The flow's queue, made on first use (may throw bad_alloc).
    std::list<Ru>& queue(u8 flow) {
        if (!queued) queued.reset(new std::list<Ru>[LUA_FLOW_COUNT]);
        return queued[flow];
    }
    // The latest request of the host on a flow with a sequence number.
    SentRequest* sentRequest(u8 flow, u16 seq) {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->flow == flow && it->seq == seq) return &*it;
        return nullptr;
    }

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { delete spareTerm; }
};

struct LoggedWrite {
    DRAVIK_WRITE info{};
    Bytes data;
    u64 timeUs = 0;  // when it was logged, on dravik_now_us's clock
};

struct Timer {
    u32 sid = 0;
    u64 generation = 0;
    std::function<void(Session&)> fn;
};

// Completions on their way, linked through the verbs themselves: queueing
// one never needs memory, so a session ends even when none is left.
struct VerbQueue {
    Verb* head = nullptr;
    Verb* tail = nullptr;
    std::size_t n = 0;
    bool empty() const { return n == 0; }
    std::size_t size() const { return n; }
    void push_back(Verb* v) {
        v->qnext = nullptr;
        v->qprev = tail;
        if (tail) tail->qnext = v;
        else head = v;
        tail = v;
        ++n;
    }
    void erase(Verb* v) {
        if (v->qprev) v->qprev->qnext = v->qnext;
        else head = v->qnext;
        if (v->qnext) v->qnext->qprev = v->qprev;
        else tail = v->qprev;
        v->qprev = v->qnext = nullptr;
        --n;
    }
    void clear() {
        head = tail = nullptr;
        n = 0;
    }
};

// A service thread and what it serves; all of it under its lock.
struct Worker {
    int index = 0;
    os::Event* wake = nullptr;
    os::Thread* thread = nullptr;
    u32 threadId = 0;
    VerbQueue queue;
    std::multimap<u64, Timer> timers;
    bool wakePending = false;  // set its event once its lock is released
    std::unordered_map<u32, Session*> sessions;  // sid % workers == index
    std::unordered_set<Session*> ended;   // ended sessions with verbs still to deliver
    std::vector<Verb*> loose;             // undelivered verbs of no session (failed RUI_INITs)
    Verb* inCall = nullptr;               // the verb of the RUI_CALL running on it now
};

constexpr int kRecordStripes = 64;

struct Service {
    std::atomic<u64> generation{1};
    u32 nextSid = 0;                      // lockGlobal
    std::atomic<u32> nextToken{0};
    std::unordered_map<u64, u32> byName;  // by nameId; lockGlobal
    // Outstanding records in stripes by address, each under its own lock:
    // a record is refused while outstanding on any session.
    std::unordered_map<LUA_VERB_RECORD*, Verb*> byRecord[kRecordStripes];
    std::vector<DRAVIK_RULE> rules;       // lockGlobal
    std::atomic<u32> ruleCount{0};        // rules.size(), read without the lock
    bool linkLost = false;
    u32 latencyMs = 0;                    // least time from RUI_CALL to its routine
    std::unordered_map<u32, u64> looks;   // dravik_looked calls per thread
    bool standardHost = true;
    std::shared_ptr<const HostDescription> host;
    // DRAVIK_HOST_FILE cannot be used (the reason): every RUI_INIT fails
    // until a description is loaded or the file is mended and reread.
    std::string hostFileError;
    std::string lastLoadError;            // why the last load failed ("line N: ...")
    std::deque<LoggedWrite> log;
    u32 logBase = 0;                      // index of log.front()
    std::deque<LoggedWrite> hostLog;      // what the host sent; info.index = writes logged before it
    u32 hostLogBase = 0;                  // position of hostLog.front()
    std::vector<Worker*> workers;         // fixed once the service is made
    std::atomic<int> running{0};          // routines being called
    std::atomic<u32> nonzeroReturns{0};   // routine calls that returned other than 0
    std::vector<void*> waiters;           // os::Event* of threads in dravik_wait_* (its own lock)
    std::atomic<int> nWaiters{0};         // waiters.size(), read without the lock
    std::deque<Violation> violations;     // strict-rule breaks since the reset
    u32 violationBase = 0;                // index of violations.front()
    std::unordered_map<u32, u32> violationOfWrite;  // write index -> violation index
};

// Reads a host file whole; false with the system's reason ("cannot be
// opened: No such file or directory").
bool readHostFile(const char* path, std::string& text, std::string& why);

// Everything: every service thread's lock, the service-wide lock, the log's.
void lockService();
void unlockService();
// One service thread's sessions (index = sid % workers).
void lockShard(int index);
void unlockShard(int index);
// Names of sessions, rules, the next session id; taken after a shard.
void lockGlobal();
void unlockGlobal();
// The write log, the host log, the violations; taken after the global lock.
void lockLog();
void unlockLog();
// The service. Starts the service threads on first use.
Service& svc();
// The service thread a session id belongs to.
Worker& workerOf(u32 sid);

// The record index (takes its stripe's lock).
// Whether rec is outstanding, and then its verb and service thread. Only
// the holder of that thread's lock may look into the verb.
bool recordFind(LUA_VERB_RECORD* rec, Verb** verb = nullptr, int* worker = nullptr);
void recordInsert(LUA_VERB_RECORD* rec, Verb* v);   // may throw bad_alloc
void recordErase(LUA_VERB_RECORD* rec, const Verb* v);
// Every undelivered verb by token (lockService held).
std::map<u32, Verb*> allVerbs();
Verb* findVerb(u32 token);
int sessionCount();
// Rules changed (lockGlobal held).
void rulesChanged();
// Wakes every thread waiting in dravik_wait_* (any lock held).
void notifyWaiters();
// A thread in dravik_wait_* (lockService held); takes the waiters' lock.
void addWaiter(void* event);   // may throw bad_alloc
void removeWaiter(void* event);
bool onServiceThread();

// dravik_looked from the calling thread (lock held).
void markLooked();
// At the end of RUI_CALL: who issued the verb and when (lock held).
void noteIssuer(Verb& v);

// Session helpers (its shard's lock, or lockService, held).
Session* findSession(u32 sid);
std::string luKey(const char* name8);
// An LU name (8 characters, as luKey gives it) as one number.
u64 nameId(const std::string& key8);

// Calls f(Verb*) for every undelivered verb of a service thread (its lock
// held): its sessions', its ended sessions', and those of no session.
template <class F>
void forEachVerb(Worker& w, F f) {
    auto ofSession = [&](Session* s) {
        for (Verb* v : s->verbs) f(v);
        if (s->term) f(s->term);
    };
    for (auto& kv : w.sessions) ofSession(kv.second);
    for (Session* s : w.ended) ofSession(s);
    for (Verb* v : w.loose) f(v);
}

// Delivery (lock held). The verb must carry its result.
void queueCompletion(Verb* v);
// Writes a verb's result into its record (lock held).
// inCall: the verb completes inside RUI_CALL (the in-progress bit is cleared).
void applyResult(Verb& v, bool inCall);
// Forget a verb that has been delivered (lock held).
void retireVerb(Verb* v);
// Completes a read with an RU now (state moves on by the verb's mode).
void completeRead(Verb* v, Ru&& ru);
// The verb's result is final: queue, hold, or (inside RUI_CALL) apply.
void finishVerb(Verb* v);

// Timers run on the session's service thread with the lock held.
void addTimer(Session& s, u32 delayMs, std::function<void(Session&)> fn);

// Puts an RU on a flow of a session; hands it to a waiting read.
void deliverToFlow(Session& s, u8 flow, Ru&& ru);
// Ends a session for its RUI_TERM: what is outstanding completes first
// (reads cancelled), then the TERM.
void endSession(Session* s, Verb* term);
// Queued, running and timed work still to do (lock held).
int pendingWork();
// dravik_reset (lock held).
void resetService();

// Host (hoststd.cpp), lock held.
void hostOnInitDelivered(Session& s);
void hostOnWrite(Session& s, const LoggedWrite& w);
int hostCommand(Session& s, const std::string& command);
void hostStart(Session& s);
void hostRespond(Session& s, const LoggedWrite& request, u32 sense);

// Host sends (hoststd.cpp), lock held.
void hostSend(Session& s, u8 flow, const u8 rh[3], const Bytes& data, const u8* th);
// The host ends the session for a broken rule: UNBIND type X'FE' with the
// sense in bytes 2-5.
void hostStrictUnbind(Session& s, u32 sense);
// Writes the host's standard BIND RU size byte allows (0 = no limit).
u32 ruSizeOf(u8 sizeByte);

// Strict checks (strict.cpp), lock held.
// A library write before it is logged: false when the host must not act on
// it (a refused request, an ignored response). Sets w.info.violation.
bool strictOnWrite(Session& s, LoggedWrite& w);
// After the write is logged: the host's answer to a refused request.
void strictAnswer(Session& s, const LoggedWrite& w);
// An RU the host sends, before it is queued.
void strictOnHostSend(Session& s, u8 flow, const Ru& ru);
const char* strictRuleName(int rule);
std::string violationText(const DRAVIK_VIOLATION& v);

}  // namespace dravik
