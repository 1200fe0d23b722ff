// A small RUI client for the dravik tests: builds verb records, issues them
// with RUI_CALL and collects their completions, as a library would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <korvan/luarec.h>

#include "dravik/host.h"
#include "dravik/host.hpp"
#include "platform/os.h"
#include "platform/rui.h"

namespace rt {

constexpr uint32_t kWait = 10000;   // ms; generous for Wine and sanitizers

// Every completion routine call, in order, with the thread that made it.
struct Completions {
    os::CritSec* lock = os::critCreate();
    os::Event* changed = os::eventCreate(false, false);
    std::vector<LUA_VERB_RECORD*> order;
    std::vector<uint32_t> threads;
    std::unordered_map<LUA_VERB_RECORD*, size_t> counts;

    void add(LUA_VERB_RECORD* r) {
        os::critEnter(lock);
        ++counts[r];
        order.push_back(r);
        threads.push_back(os::currentThreadId());
        os::critLeave(lock);
        os::eventSet(changed);
    }
    size_t count(LUA_VERB_RECORD* r) {
        os::critEnter(lock);
        auto it = counts.find(r);
        size_t n = it == counts.end() ? 0 : it->second;
        os::critLeave(lock);
        return n;
    }
    size_t size() {
        os::critEnter(lock);
        size_t n = order.size();
        os::critLeave(lock);
        return n;
    }
    std::vector<LUA_VERB_RECORD*> snapshot() {
        os::critEnter(lock);
        auto v = order;
        os::critLeave(lock);
        return v;
    }
    uint32_t threadOf(LUA_VERB_RECORD* r) {
        os::critEnter(lock);
        uint32_t t = 0;
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == r) t = threads[i];
        os::critLeave(lock);
        return t;
    }
    // Forgets the completions of one record, so that it can be issued again.
    void forget(LUA_VERB_RECORD* r) {
        os::critEnter(lock);
        if (counts.erase(r) == 0) {
            os::critLeave(lock);
            return;
        }
        for (size_t i = order.size(); i-- > 0;)
            if (order[i] == r) {
                order.erase(order.begin() + static_cast<long>(i));
                threads.erase(threads.begin() + static_cast<long>(i));
            }
        os::critLeave(lock);
    }
    void clear() {
        os::critEnter(lock);
        order.clear();
        threads.clear();
        counts.clear();
        os::critLeave(lock);
    }
    // Waits until pred() holds; pred runs without the lock.
    template <class P>
    bool waitUntil(P pred, uint32_t timeoutMs = kWait) {
        uint64_t end = os::monotonicMs() + timeoutMs;
        for (;;) {
            if (pred()) return true;
            uint64_t now = os::monotonicMs();
            if (now >= end) return false;
            os::eventWait(changed, static_cast<uint32_t>(end - now));
        }
    }
    bool waitFor(LUA_VERB_RECORD* r, uint32_t timeoutMs = kWait) {
        return waitUntil([&] { return count(r) > 0; }, timeoutMs);
    }
};

inline Completions& done() {
    static Completions* c = new Completions;
    return *c;
}

inline void LUA_ENTRY onDone(LUA_VERB_RECORD* r) { done().add(r); }

// A verb record with room for data behind it, and what RUI_CALL returned.
struct Verb {
    LUA_VERB_RECORD v{};
    unsigned char buf[4096]{};
    bool returnedInProgress = false;
    uint16_t returnedPrim = 0;

    LUA_COMMON& c() { return v.common; }
    LUA_VERB_RECORD* rec() { return &v; }
    // How the verb came back from RUI_CALL (the record itself may already
    // hold a later completion).
    bool inProgress() const { return returnedInProgress; }
    std::vector<uint8_t> data() const {
        return std::vector<uint8_t>(buf, buf + v.common.lua_data_length);
    }
};

// Issues the verb and notes, as a library does, how it came back.
inline void call(Verb& x) {
    RUI_CALL(x.rec());
    x.returnedInProgress = (x.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    x.returnedPrim = x.c().lua_prim_rc;
    dravik_looked();
}

inline void fill(Verb& x, uint16_t op, const char* lu, uint32_t sid) {
    done().forget(x.rec());
    std::memset(&x.v, 0, sizeof x.v);
    x.c().lua_verb = LUA_VERB;
    x.c().lua_verb_length = LUA_RUI_LENGTH;
    x.c().lua_opcode = op;
    std::memset(x.c().lua_luname, ' ', 8);
    std::memcpy(x.c().lua_luname, lu, std::min<size_t>(std::strlen(lu), 8));
    x.c().lua_sid = sid;
    x.c().lua_post_handle = reinterpret_cast<uintptr_t>(&onDone);
}

inline void init(Verb& x, const char* lu) {
    fill(x, RUI_INIT, lu, 0);
    call(x);
}
inline void term(Verb& x, const char* lu, uint32_t sid) {
    fill(x, RUI_TERM, lu, sid);
    call(x);
}
inline void read(Verb& x, const char* lu, uint32_t sid, uint8_t flowBit, uint16_t max = 4096) {
    fill(x, RUI_READ, lu, sid);
    x.c().lua_flag1 = flowBit;
    x.c().lua_data_ptr = x.buf;
    x.c().lua_max_length = max;
    call(x);
}
inline void write(Verb& x, const char* lu, uint32_t sid, uint8_t flowBit, const uint8_t rh[3],
                  const std::vector<uint8_t>& ru, const uint8_t* th = nullptr) {
    fill(x, RUI_WRITE, lu, sid);
    x.c().lua_flag1 = flowBit;
    std::memcpy(x.c().lua_rh, rh, 3);
    if (th) std::memcpy(x.c().lua_th, th, 6);
    if (!ru.empty()) std::memcpy(x.buf, ru.data(), ru.size());
    x.c().lua_data_ptr = x.buf;
    x.c().lua_data_length = static_cast<uint16_t>(ru.size());
    call(x);
}
inline void purge(Verb& x, const char* lu, uint32_t sid, Verb& target) {
    fill(x, RUI_PURGE, lu, sid);
    x.c().lua_data_ptr = reinterpret_cast<unsigned char*>(target.rec());
    call(x);
}

// Waits for a verb that went in progress; one that came back complete
// counts as done at once.
inline bool finished(Verb& x, uint32_t timeoutMs = kWait) {
    if (!x.inProgress()) return true;
    return done().waitFor(x.rec(), timeoutMs);
}

// Opens an RUI session and returns its id (0 on failure).
inline uint32_t open(const char* lu) {
    Verb x;
    init(x, lu);
    if (!finished(x) || x.c().lua_prim_rc != LUA_OK) return 0;
    return x.c().lua_sid;
}

// Positive response to a received request, as a library writes it: the
// request's RU category, FI and DR bits, BCI and ECI, and for an SC or DFC
// request its request code (for a negotiable BIND the whole image).
inline void posRsp(Verb& x, const char* lu, uint32_t sid, uint8_t flowBit, const Verb& req) {
    const LUA_COMMON& q = req.v.common;
    const uint8_t rh[3] = {static_cast<uint8_t>(LUA_RH0_RRI | (q.lua_rh[0] & (LUA_RH0_RUCAT | LUA_RH0_FI)) |
                                                LUA_RH0_BCI | LUA_RH0_ECI),
                           static_cast<uint8_t>(q.lua_rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I)), 0x00};
    uint8_t th[6] = {};
    th[4] = q.lua_th[4];
    th[5] = q.lua_th[5];
    std::vector<uint8_t> ru;
    const bool command = (q.lua_rh[0] & LUA_RH0_RUCAT) != LUA_RH0_FMD;
    if (command && q.lua_data_length > 0) {
        const bool negotiableBind = req.buf[0] == 0x31 && q.lua_data_length >= 12 && (req.buf[1] & 0x0F) == 0;
        ru.assign(req.buf, req.buf + (negotiableBind ? q.lua_data_length : 1));
    }
    write(x, lu, sid, flowBit, rh, ru, th);
}

inline std::vector<uint8_t> bytes(std::initializer_list<int> l) {
    std::vector<uint8_t> v;
    for (int b : l) v.push_back(static_cast<uint8_t>(b));
    return v;
}

inline DRAVIK_MATCH matchAll() { return dravik::anyWrite(); }

// One LU as the library drives it: a read kept outstanding per flow.
struct Lu {
    const char* name;
    uint32_t sid = 0;
    Verb rd[LUA_FLOW_COUNT];

    explicit Lu(const char* n) : name(n) {}
    static uint8_t bit(int flow) {
        static const uint8_t b[LUA_FLOW_COUNT] = {LUA_FLOW_LU_NORM, LUA_FLOW_SSCP_NORM, LUA_FLOW_LU_EXP,
                                                  LUA_FLOW_SSCP_EXP};
        return b[flow];
    }
    bool open() {
        sid = rt::open(name);
        if (!sid) return false;
        for (int f : {SSCP_EXP, LU_EXP, SSCP_NORM, LU_NORM}) read(rd[f], name, sid, bit(f));
        return true;
    }
    // The next RU on a flow (the read is issued again); message type 0 on timeout.
    Verb next(int flow, uint32_t timeoutMs = kWait) {
        Verb got;
        if (!finished(rd[flow], timeoutMs)) return got;
        got = rd[flow];
        read(rd[flow], name, sid, bit(flow));
        return got;
    }
    bool pending(int flow) {
        return rd[flow].inProgress() && done().count(rd[flow].rec()) == 0;
    }
    // Writes a request and waits for its completion; its prim code.
    int request(int flow, const uint8_t rh[3], const std::vector<uint8_t>& ru) {
        Verb w;
        write(w, name, sid, bit(flow), rh, ru);
        if (!finished(w)) return -1;
        return w.c().lua_prim_rc;
    }
    int respond(int flow, const Verb& req) {
        Verb w;
        posRsp(w, name, sid, bit(flow), req);
        if (!finished(w)) return -1;
        return w.c().lua_prim_rc;
    }
    int initself() {
        const uint8_t rh[3] = {0x0B, 0x80, 0x00};
        return request(SSCP_NORM, rh, bytes({0x01, 0x06, 0x81, 0x00, 0x01}));
    }
};

// Every test starts from a fresh service with the standard host.
class DravikTest : public ::testing::Test {
protected:
    void SetUp() override {
        dravik_reset();
        done().clear();
        // From now on this thread's looks are waited for, its first call too:
        // the codes read right after RUI_CALL are the ones it returned.
        dravik_looked();
    }
    void TearDown() override {
        // The strict host found nothing wrong in what this client wrote,
        // unless the test broke a rule on purpose.
        if (!violationsExpected) {
            EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
        }
        dravik_reset();
        done().clear();
    }
    bool violationsExpected = false;
    // For tests of the service itself rather than of an SNA session (writes
    // with no BIND, RUs of any shape): the host silent and its checks off.
    static void serviceOnly() { ASSERT_EQ(dravik_host_load_text("standard off\nstrict off\n", nullptr), DRAVIK_OK); }
};

}  // namespace rt
