// Stress: many sessions on many application threads sending numbered data
// that the host echoes back, while another thread plays a hostile host on
// random sessions: CLEAR and SDT, SHUTD, UNBIND type 2 with a new BIND,
// negative responses, writes refused as duplicates. Every echo is checked:
// a sequence number seen twice, out of order or with bytes changed is a
// fault; one missing is a fault unless the host threw it away (CLEAR,
// UNBIND, a negative response, the session's end) after it was sent.
//
// KORVAN_STRESS_SECONDS sets the length of the run (default 3).
#include <atomic>
#include <deque>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lock/library_lock.h"
#include "rel_support.h"
#include "session/sessions.h"

namespace {

using namespace rel;

constexpr int kThreads = 8;
constexpr int kSessionsPerThread = 2;
constexpr unsigned kEcho = 10000;  // ms an echo may take with no host mischief (Wine under load is slow)

struct Session {
    std::string lu;
    std::uint32_t sid = 0;
    std::atomic<std::uint32_t> mischief{0};  // host actions on it so far
    std::uint32_t lastSent = 0;
    std::uint32_t lastEcho = 0;
    std::uint32_t mischiefBefore = 0;  // the count when the previous exchange began
};

struct Totals {
    std::atomic<long> verbs{0}, sends{0}, echoes{0}, excused{0}, lost{0}, doubled{0}, reordered{0}, corrupted{0},
        reopened{0}, unfinished{0}, signalledAtOnce{0};
};

struct Shared {
    std::vector<std::unique_ptr<Session>> sessions;
    std::atomic<bool> stop{false};         // the workers end their exchanges, the host its mischief
    std::atomic<bool> workersDone{false};  // the host stops letting held writes go
    Totals t;
    std::uint32_t kickSid = 0;
    Verbs kicks;
};

struct Worker {
    Shared* shared;
    int index;
    Verbs verbs;
};

// Payload: 'K', session index, sequence (4 bytes), then bytes derived from both.
std::vector<unsigned char> payload(int session, std::uint32_t seq, std::size_t len) {
    std::vector<unsigned char> p(len);
    p[0] = 'K';
    p[1] = static_cast<unsigned char>(session);
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<unsigned char>(seq >> (8 * i));
    for (std::size_t i = 6; i < len; ++i) p[i] = static_cast<unsigned char>(seq * 131 + i * 7 + session);
    return p;
}

std::size_t lengthOf(std::uint32_t seq) { return 8 + (seq * 97) % 700; }

Verb& receiveVerb(Worker& w, Session& s) {
    Verb& r = w.verbs.make(SLI_RECEIVE, s.lu.c_str(), s.sid);
    r.c().lua_flag1 = LUA_FLOW_LU_NORM;
    r.c().lua_max_length = sizeof r.buffer;
    r.c().lua_data_ptr = r.buffer;
    return r;
}

bool runCounted(Worker& w, Verb& v, unsigned ms = kWait) {
    ++w.shared->t.verbs;
    if (run(v, ms)) return true;
    return false;
}

void reopen(Worker& w, Session& s) {
    Verb& close = w.verbs.make(SLI_CLOSE, s.lu.c_str(), s.sid);
    close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    if (!runCounted(w, close)) ++w.shared->t.unfinished;
    // The close may find the session already gone; the name is free once
    // the library has let it go.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Verb& open = w.verbs.make(SLI_OPEN, s.lu.c_str());
        open.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        if (!runCounted(w, open)) {
            ++w.shared->t.unfinished;
            return;
        }
        if (open.prim() == LUA_OK) {
            s.sid = open.c().lua_sid;
            ++w.shared->t.reopened;
            return;
        }
        // The old session is still ending: wait for the library to drop it.
        waitNoSessions(20);
    }
}

// Checks one echo against what was sent.
void checkEcho(Worker& w, Session& s, int si, Verb& r, std::uint32_t mischiefAtSend) {
    Totals& t = w.shared->t;
    const std::size_t n = r.c().lua_data_length;
    if (n < 6 || r.buffer[0] != 'K' || r.buffer[1] != si) {
        ++t.corrupted;
        ADD_FAILURE() << s.lu << ": echo not ours, " << n << " bytes";
        return;
    }
    std::uint32_t seq = 0;
    for (int i = 0; i < 4; ++i) seq |= static_cast<std::uint32_t>(r.buffer[2 + i]) << (8 * i);
    const std::vector<unsigned char> want = payload(si, seq, lengthOf(seq));
    if (n != want.size() || std::memcmp(r.buffer, want.data(), n) != 0) {
        ++t.corrupted;
        ADD_FAILURE() << s.lu << ": echo of " << seq << " changed (" << n << " bytes, sent " << want.size() << ")";
    } else if (seq == s.lastEcho) {
        ++t.doubled;
        ADD_FAILURE() << s.lu << ": echo of " << seq << " twice";
    } else if (seq < s.lastEcho || seq > s.lastSent) {
        ++t.reordered;
        ADD_FAILURE() << s.lu << ": echo of " << seq << " after " << s.lastEcho << ", last sent " << s.lastSent;
    } else {
        if (seq != s.lastEcho + 1 && s.mischief.load() == mischiefAtSend) {
            ++t.lost;
            ADD_FAILURE() << s.lu << ": echoes " << s.lastEcho + 1 << " to " << seq - 1 << " lost";
        }
        ++t.echoes;
    }
    s.lastEcho = seq > s.lastEcho ? seq : s.lastEcho;
}

// A negative response of the host to one of the send's RUs: the host threw
// the send away (a REJECT it took up only now, perhaps exchanges after it
// was armed, the sends in between having failed on a session not ready).
bool refusedByHost(Verb& r, Verb& send) {
    const LUA_COMMON& c = r.c();
    if (c.lua_message_type != LUA_MESSAGE_TYPE_RSP || !(c.lua_rh[1] & LUA_RH1_RTI)) return false;
    const auto* first = reinterpret_cast<const unsigned char*>(&send.rec.specific.lua_sequence_number);
    const std::uint16_t sent = static_cast<std::uint16_t>(first[0] << 8 | first[1]);
    const std::uint16_t answered = static_cast<std::uint16_t>(c.lua_th[4] << 8 | c.lua_th[5]);
    // The send's RUs carry its first number and the ones after it.
    return static_cast<std::uint16_t>(answered - sent) < 0x8000;
}

// One send and the wait for its echo, taking statuses on the way.
void exchange(Worker& w, Session& s, int si) {
    Totals& t = w.shared->t;
    // A host action just before this exchange may still be under way (a
    // CLEAR whose SDT is not answered yet): it excuses this echo too.
    const std::uint32_t mischief = s.mischiefBefore;
    s.mischiefBefore = s.mischief.load();
    const std::uint32_t seq = s.lastSent + 1;
    const std::vector<unsigned char> p = payload(si, seq, lengthOf(seq));
    Verb& send = w.verbs.make(SLI_SEND, s.lu.c_str(), s.sid);
    send.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    std::memcpy(send.buffer, p.data(), p.size());
    send.c().lua_data_ptr = send.buffer;
    send.c().lua_data_length = static_cast<std::uint16_t>(p.size());
    if (!runCounted(w, send)) {
        ++t.unfinished;
        ADD_FAILURE() << s.lu << ": send never completed";
        return;
    }
    if (send.prim() == LUA_OK) {
        s.lastSent = seq;
        ++t.sends;
    }
    const std::uint32_t writesFrom = dravik_write_count();
    for (int k = 0; k < 8; ++k) {
        Verb& r = receiveVerb(w, s);
        ++t.verbs;
        issue(r);
        // Wait for the echo; once the host has thrown data away, not for long.
        const std::uint64_t start = os::monotonicMs();
        bool done = finish(r, 0);
        while (!done) {
            const std::uint64_t waited = os::monotonicMs() - start;
            if (waited >= kEcho || (waited >= 200 && s.mischief.load() != mischief)) break;
            done = finish(r, 50);
        }
        if (!done) {
            // Nothing came: a receive left waiting is purged.
            Verb& purge = w.verbs.make(SLI_PURGE, s.lu.c_str(), s.sid);
            purge.c().lua_data_ptr = reinterpret_cast<unsigned char*>(&r.rec);
            if (!runCounted(w, purge) || !waitSignal(&r.rec)) {
                ++t.unfinished;
                ADD_FAILURE() << s.lu << ": a purged receive never ended";
            }
            if (r.prim() == LUA_OK) checkEcho(w, s, si, r, mischief);
            else if (s.mischief.load() == mischief && s.lastEcho < s.lastSent) {
                ++t.lost;
                ADD_FAILURE() << s.lu << ": echo of " << s.lastSent << " never came";
            }
            break;
        }
        if (r.prim() == LUA_OK && r.c().lua_message_type == LUA_MESSAGE_TYPE_LU_DATA) {
            checkEcho(w, s, si, r, mischief);
            if (s.lastEcho >= s.lastSent) return;
            continue;
        }
        if (r.prim() == LUA_OK) {
            if (send.prim() == LUA_OK && refusedByHost(r, send)) {
                // No echo comes.
                ++t.excused;
                s.lastEcho = s.lastSent;
                return;
            }
            continue;  // another response of the host
        }
        if (r.prim() == LUA_STATUS && r.sec() == LUA_SESSION_END_REQUEST) {
            reopen(w, s);
            s.lastEcho = s.lastSent;
            return;
        }
        if (r.prim() == LUA_STATUS) continue;  // NOT_READY, READY: read on
        if (r.prim() == LUA_STATE_CHECK && r.sec() == LUA_NO_SLI_SESSION) {
            // Not ready until the host's SDT: the library answers it.
            DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
            m.luname = s.lu.c_str();
            m.response = 1;
            m.code = LUA_MESSAGE_TYPE_SDT;
            dravik_wait_write(&m, writesFrom, kEcho, nullptr);
            continue;
        }
        // The session failed or ended: start it again.
        reopen(w, s);
        s.lastEcho = s.lastSent;
        return;
    }
    // Echoes the host threw away are not lost.
    if (s.lastEcho < s.lastSent && s.mischief.load() != mischief) {
        ++t.excused;
        s.lastEcho = s.lastSent;
    }
}

void workerBody(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    Rng rng(static_cast<std::uint32_t>(w->index + 1) * 40503u);
    Verb* bidOut = nullptr;  // a BID that may still be waiting for data
    while (!w->shared->stop.load()) {
        const int si = w->index * kSessionsPerThread + static_cast<int>(rng.below(kSessionsPerThread));
        Session& s = *w->shared->sessions[static_cast<std::size_t>(si)];
        if (rng.below(8) == 0) {
            // A BID and a receive that takes what it announces, or a purge.
            Verb& bid = w->verbs.make(SLI_BID, s.lu.c_str(), s.sid);
            bidOut = &bid;
            if (!runCounted(*w, bid, 50)) {
                Verb& purge = w->verbs.make(SLI_PURGE, s.lu.c_str(), s.sid);
                purge.c().lua_data_ptr = reinterpret_cast<unsigned char*>(&bid.rec);
                runCounted(*w, purge);
                // A BID cannot be purged: it ends when data comes or the session ends.
            }
        }
        exchange(*w, s, si);
        // Records stay until nothing of the library can hold them.
        if (w->verbs.size() > 4000 && (!bidOut || !bidOut->went || signalsOf(&bidOut->rec) > 0)) {
            w->shared->t.signalledAtOnce += w->verbs.signalledAtOnce();
            w->verbs.clear();
            bidOut = nullptr;
        }
    }
}

// One SSCP byte on the host thread's own session: a write that completes.
void kick(Shared* sh) {
    Verb& v = sh->kicks.make(SLI_SEND, "STRSKICK", sh->kickSid);
    static unsigned char one[] = {0x40};
    v.c().lua_message_type = LUA_MESSAGE_TYPE_SSCP_DATA;
    v.c().lua_data_ptr = one;
    v.c().lua_data_length = 1;
    run(v);
    if (sh->kicks.size() > 2000 && v.prim() != LUA_IN_PROGRESS) sh->kicks.clear();
}

bool writeHeld() {
    SliEnterCritSec();
    const bool held = writesWaiting != nullptr && writesWaiting->itemCount > 0;
    SliExitCritSec();
    return held;
}

void hostBody(void* arg) {
    auto* sh = static_cast<Shared*>(arg);
    Rng rng(12345);
    os::Event* pace = os::eventCreate(true, false);  // never set: a timed wait between actions
    static const char* const kActions[] = {"CLEAR SDT", "UNBIND 2", "REJECT LU_DATA 08010000 1", "SHUTD"};
    // Every write refused here must be let go, as the write it collided
    // with would: also one refused after the watch below gave up on it (its
    // session wrote nothing for a while), and one refused by a rule still
    // armed when the mischief ends, until the last worker has finished.
    while (!sh->workersDone.load()) {
        os::eventWait(pace, 10 + rng.below(30));
        if (writeHeld()) kick(sh);
        if (sh->stop.load()) continue;
        Session& s = *sh->sessions[rng.below(static_cast<std::uint32_t>(sh->sessions.size()))];
        const std::uint32_t rsid = dravik_find_session(s.lu.c_str());
        if (rsid == 0) continue;
        const std::uint32_t pick = rng.below(16);
        if (pick < 8) {
            // Refused as a duplicate: the library writes it again when the next
            // write completes, and nothing is lost. A real RUI service refuses a
            // write only while another is under way, so one at a time here.
            if (writeHeld()) continue;
            DRAVIK_RULE r{};
            r.opcode = RUI_WRITE;
            r.mode = DRAVIK_DUPLICATE;
            r.sid = rsid;
            r.sec = pick & 1 ? LUA_DUPLICATE_REFUSED_8B : LUA_DUPLICATE_REFUSED_87;
            r.count = 1;
            // A refused write is late, never lost: it still counts as the
            // host's doing when its echo does not come in time.
            ++s.mischief;
            dravik_set_completion(&r);
            // Once a write has been refused, one write completing elsewhere
            // lets the library write it again, as the write it collided with would.
            for (int k = 0; k < 20; ++k) {
                os::eventWait(pace, 5);
                if (writeHeld()) {
                    kick(sh);
                    break;
                }
            }
        } else {
            const char* action = kActions[pick < 15 ? (pick - 8) % 3 : 3];
            ++s.mischief;
            dravik_host_command(rsid, action);
        }
    }
    os::eventClose(pace);
}

class Stress : public Fixture {};

TEST_F(Stress, NumberedDataSurvivesAHostileHost) {
    // The host's CLEAR and UNBIND type 2 come at any moment, also in the
    // middle of a chain or while a write is held: every strict rule holds.
    unsigned seconds = 3;
    if (const char* e = std::getenv("KORVAN_STRESS_SECONDS")) seconds = static_cast<unsigned>(std::atoi(e));
    host("latency 0\ninit_wait 0\nbind_after_init yes\n[lu STRSKICK]\necho off\n");
    Shared sh;
    Verbs opens;
    sh.kickSid = openSession(opens, "STRSKICK");
    ASSERT_NE(sh.kickSid, 0u);
    for (int i = 0; i < kThreads * kSessionsPerThread; ++i) {
        auto s = std::make_unique<Session>();
        char lu[9];
        std::snprintf(lu, sizeof lu, "STRS%03d", i);
        s->lu = lu;
        s->sid = openSession(opens, lu);
        ASSERT_NE(s->sid, 0u) << lu;
        sh.sessions.push_back(std::move(s));
    }
    std::vector<std::unique_ptr<Worker>> workers;
    Threads threads, hostThread;
    for (int i = 0; i < kThreads; ++i) {
        workers.push_back(std::make_unique<Worker>());
        workers.back()->shared = &sh;
        workers.back()->index = i;
        threads.start(workerBody, workers.back().get());
    }
    hostThread.start(hostBody, &sh);
    os::Event* timer = os::eventCreate(true, false);
    os::eventWait(timer, seconds * 1000);  // the run's length: nothing sets it
    os::eventClose(timer);
    sh.stop = true;
    threads.join();
    sh.workersDone = true;
    hostThread.join();
    dravik_clear_completions();
    // End the sessions while the workers' records live: a BID re-armed by a
    // receive is the library's until the session's end cancels it.
    dravik_release_all(0);
    KorvanCleanup();

    for (auto& w : workers) sh.t.signalledAtOnce += w->verbs.signalledAtOnce();
    const Totals& t = sh.t;
    std::printf("[ stress ] %us, %d sessions, %d threads: %ld verbs, %ld sends, %ld echoes checked, %ld thrown away "
                "by the host, %ld sessions reopened; lost %ld, doubled %ld, reordered %ld, corrupted %ld, "
                "unfinished %ld, signalled though returned at once %ld\n",
                seconds, kThreads * kSessionsPerThread, kThreads, t.verbs.load(), t.sends.load(), t.echoes.load(),
                t.excused.load(), t.reopened.load(), t.lost.load(), t.doubled.load(), t.reordered.load(),
                t.corrupted.load(), t.unfinished.load(), t.signalledAtOnce.load());
    EXPECT_EQ(t.lost.load() + t.doubled.load() + t.reordered.load() + t.corrupted.load(), 0);
    EXPECT_EQ(t.unfinished.load(), 0);
    EXPECT_EQ(t.signalledAtOnce.load(), 0);
    EXPECT_GT(t.echoes.load(), 0);
    EXPECT_EQ(badSignals(), 0);
}

// ---- a verb returned at once is never signalled ------------------------------------

// A completion may reach a verb while its entry point is still deciding
// whether it returns at once or goes in progress. Each application thread
// echoes as fast as the host answers, so completions keep meeting entry
// points, and every record is checked: signalled exactly once if it went
// in progress, never if it returned at once.
struct Quick {
    LUA_VERB_RECORD rec{};  // first: the routine gets its address
    std::atomic<int> signals{0};
    os::Event* ev = nullptr;
    bool went = false;
    unsigned char buf[256]{};
};

void LUA_ENTRY onQuick(LUA_VERB_RECORD* r) {
    auto* q = reinterpret_cast<Quick*>(r);
    q->signals.fetch_add(1);
    os::eventSet(q->ev);  // the event outlives every routine call
}

struct Racer {
    std::string lu;
    std::uint32_t sid = 0;
    unsigned seconds = 2;
    os::Event* ev = os::eventCreate(false, false);  // closed once no routine can run
    ~Racer() { os::eventClose(ev); }
    std::deque<std::unique_ptr<Quick>> verbs;
    long echoes = 0, stuck = 0, wrong = 0;
};

Quick& quick(Racer& r, os::Event* ev, std::uint16_t opcode) {
    r.verbs.push_back(std::make_unique<Quick>());
    Quick& q = *r.verbs.back();
    q.ev = ev;
    LUA_COMMON& c = q.rec.common;
    c.lua_verb = LUA_VERB;
    c.lua_opcode = opcode;
    c.lua_verb_length = opcode == SLI_SEND ? LUA_SEND_LENGTH : LUA_COMMON_LENGTH;
    c.lua_sid = r.sid;
    setName(c, r.lu.c_str());
    c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onQuick);
    c.lua_data_ptr = q.buf;
    return q;
}

void issueQuick(Quick& q) {
    SLI_CALL(&q.rec);
    SliEnterCritSec();
    q.went = (q.rec.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    SliExitCritSec();
}

void racerBody(void* arg) {
    auto* r = static_cast<Racer*>(arg);
    os::Event* ev = r->ev;
    const std::uint64_t end = os::monotonicMs() + r->seconds * 1000ull;
    for (std::uint32_t n = 0; os::monotonicMs() < end; ++n) {
        Quick& send = quick(*r, ev, SLI_SEND);
        send.rec.common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        send.rec.common.lua_data_length = 100;
        for (int i = 0; i < 100; ++i) send.buf[i] = static_cast<unsigned char>(n + i);
        Quick& recv = quick(*r, ev, SLI_RECEIVE);
        recv.rec.common.lua_flag1 = LUA_FLOW_LU_NORM;
        recv.rec.common.lua_max_length = sizeof recv.buf;
        issueQuick(send);
        issueQuick(recv);
        const std::uint64_t limit = os::monotonicMs() + kWait;
        while ((send.went && send.signals.load() == 0) || (recv.went && recv.signals.load() == 0)) {
            if (os::monotonicMs() >= limit) break;
            os::eventWait(ev, 100);
        }
        if ((send.went && send.signals.load() == 0) || (recv.went && recv.signals.load() == 0)) {
            ++r->stuck;
            break;
        }
        if (send.rec.common.lua_prim_rc != LUA_OK || recv.rec.common.lua_prim_rc != LUA_OK ||
            recv.rec.common.lua_data_length != 100 || std::memcmp(recv.buf, send.buf, 100) != 0) {
            ++r->wrong;
            break;
        }
        ++r->echoes;
        // Now and then a pause: with the state-machine thread idle, a
        // completion is taken up at once, while its entry point may still
        // be on its way out.
        if (n % 2 == 1) os::sleepMs(1);
    }
}

TEST_F(Stress, AVerbReturnedAtOnceIsNeverSignalled) {
    unsigned seconds = 2;
    if (const char* e = std::getenv("KORVAN_STRESS_SECONDS")) seconds = static_cast<unsigned>(std::atoi(e));
    host("latency 0\ninit_wait 0\nbind_after_init yes\n");
    Verbs opens;
    std::vector<std::unique_ptr<Racer>> racers;
    for (int i = 0; i < 8; ++i) {
        racers.push_back(std::make_unique<Racer>());
        char lu[9];
        std::snprintf(lu, sizeof lu, "RACE%03u", static_cast<unsigned>(i) % 1000u);
        racers.back()->lu = lu;
        racers.back()->seconds = seconds;
        racers.back()->sid = openSession(opens, lu);
        ASSERT_NE(racers.back()->sid, 0u) << lu;
    }
    Threads threads;
    for (auto& r : racers) threads.start(racerBody, r.get());
    threads.join();
    KorvanCleanup();
    ASSERT_TRUE(waitNothingLeft());
    long echoes = 0, atOnce = 0, twice = 0;
    for (auto& r : racers) {
        EXPECT_EQ(r->stuck, 0) << r->lu << ": a verb in progress was never signalled";
        EXPECT_EQ(r->wrong, 0) << r->lu << ": an echo failed";
        echoes += r->echoes;
        for (auto& q : r->verbs) {
            const int n = q->signals.load();
            if (!q->went && n > 0) ++atOnce;
            if (n > 1) ++twice;
        }
    }
    std::printf("[ race ] %ld echoes on 8 threads\n", echoes);
    EXPECT_GT(echoes, 0);
    EXPECT_EQ(atOnce, 0) << "verbs returned at once and signalled";
    EXPECT_EQ(twice, 0) << "verbs signalled twice";
}

}  // namespace
