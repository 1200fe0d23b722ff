// Support for the reliability tests: verb records signalled through a
// routine that counts every call per record (a second call is a fault the
// tests report), waits on an event with a time limit, application threads
// on the platform layer, and looks inside the library (linked as an
// archive) for sessions, the event pipe and the state-machine thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <dravik/host.h>
#include <dravik/host.hpp>
#include <korvan/korvan.h>

#include "platform/os.h"

namespace rel {

constexpr unsigned kWait = 20000;  // ms; generous for Wine and the sanitizers

// One record and the buffer it points at; never moves once made.
struct Verb {
    LUA_VERB_RECORD rec{};
    unsigned char buffer[1024]{};
    LUA_COMMON& c() { return rec.common; }
    std::uint16_t prim() const { return rec.common.lua_prim_rc; }
    std::uint32_t sec() const { return rec.common.lua_sec_rc; }
    bool went = false;  // returned LUA_IN_PROGRESS
};

// Counts of routine calls, per record, under one lock.
void LUA_ENTRY onSignal(LUA_VERB_RECORD* vcb);
int signalsOf(const LUA_VERB_RECORD* vcb);
// Calls of the routine while the record still read LUA_IN_PROGRESS, and
// second calls for one record, since the last resetSignals.
int badSignals();
void resetSignals();
// Forgets the signals of one record (one reused for a new verb).
void forgetSignals(const LUA_VERB_RECORD* vcb);
// Waits until the record has been signalled at least once.
bool waitSignal(const LUA_VERB_RECORD* vcb, unsigned ms = kWait);
// Runs a hook inside the routine for one record (SLI_CALL routines that
// issue verbs of their own); null clears it.
using Hook = void (*)(LUA_VERB_RECORD* vcb, void* arg);
void setHook(Hook hook, void* arg);

void setName(LUA_COMMON& c, const char* name);
// A record of an opcode for lu, through SLI_CALL with onSignal.
void fill(Verb& v, std::uint16_t opcode, const char* lu, std::uint32_t sid = 0);
// Issues through SLI_CALL; records whether it went in progress.
void issue(Verb& v);
// Issues and waits; false when an in-progress verb was never signalled.
bool run(Verb& v, unsigned ms = kWait);
// Waits for an issued verb: true once it returned or has been signalled.
bool finish(Verb& v, unsigned ms = kWait);

// The library's state, read under its lock.
int librarySessions();
bool nothingLeft();  // no session, no list, no held write, no pipe thread
bool waitNothingLeft(unsigned ms = kWait);

// Verbs of one test, freed only after every session has ended.
class Verbs {
public:
    Verb& make(std::uint16_t opcode, const char* lu, std::uint32_t sid = 0) {
        v_.push_back(std::make_unique<Verb>());
        fill(*v_.back(), opcode, lu, sid);
        return *v_.back();
    }
    std::size_t size() const { return v_.size(); }
    Verb& operator[](std::size_t i) { return *v_[i]; }
    void clear() { v_.clear(); }
    // Records that returned at once and were signalled all the same.
    int signalledAtOnce() const {
        int n = 0;
        for (const auto& v : v_)
            if (!v->went && signalsOf(&v->rec) > 0) ++n;
        return n;
    }

private:
    std::deque<std::unique_ptr<Verb>> v_;
};

// An SLI_OPEN of init type 3 against the standard host; the session handle
// or 0.
std::uint32_t openSession(Verbs& verbs, const char* lu);

// Threads of the platform layer (no std::thread on every target).
class Threads {
public:
    using Fn = void (*)(void*);
    ~Threads() { join(); }
    void start(Fn fn, void* arg) {
        os::Thread* t = nullptr;
        ASSERT_EQ(os::threadCreate(fn, arg, 0, &t), 0u);
        t_.push_back(t);
    }
    void join() {
        for (os::Thread* t : t_) os::threadJoin(t);
        t_.clear();
    }

private:
    std::vector<os::Thread*> t_;
};

// A small deterministic generator per thread.
struct Rng {
    std::uint32_t s;
    explicit Rng(std::uint32_t seed) : s(seed ? seed : 1) {}
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// Library attach and KorvanStartup once per program, dravik reset and a
// check that nothing is left around each test.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void host(const char* text);
    // Set by a test that makes the library break a strict-host rule on purpose.
    bool violationsExpected = false;
    // Rules a test lets its sessions break (the rest still fail it).
    std::vector<int> violationsAllowed;
};

}  // namespace rel
