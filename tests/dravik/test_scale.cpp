// Thousands of RUI sessions at once through a handful of service threads.
#include "client.h"

#include <cstdio>
#include <memory>

using namespace rt;

namespace {

constexpr int kSessions = 3000;

struct Slot {
    char name[9];
    Verb init, read, write, term;
};

// The records live in the fixture, so they outlive a failed assertion
// until TearDown's reset has let go of them.
class Scale : public DravikTest {
protected:
    std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(kSessions);
};

TEST_F(Scale, ThousandsOfSessionsAtOnce) {
    // Sessions here start with no INITSELF; give them no BIND either, so
    // that only the data below travels (and no strict checks, which refuse
    // LU data with no session bound).
    int line = 0;
    ASSERT_EQ(dravik_host_load_text("bind_after_init no\nstrict off\n", &line), DRAVIK_OK);
    for (int i = 0; i < kSessions; ++i) {
        std::snprintf(slots[i].name, sizeof slots[i].name, "LS%05d", i);
        init(slots[i].init, slots[i].name);
        ASSERT_TRUE(slots[i].init.inProgress()) << i << " came back with " << slots[i].init.returnedPrim;
    }
    for (int i = 0; i < kSessions; ++i) ASSERT_TRUE(finished(slots[i].init)) << i;
    ASSERT_EQ(dravik_session_count(), kSessions);

    const uint8_t rh[3] = {0x03, 0x90, 0x00};
    for (int i = 0; i < kSessions; ++i) {
        Slot& s = slots[i];
        uint32_t sid = s.init.c().lua_sid;
        read(s.read, s.name, sid, LUA_FLOW_LU_NORM);
        write(s.write, s.name, sid, LUA_FLOW_LU_NORM, rh, bytes({i & 0xFF, (i >> 8) & 0xFF}));
    }
    for (int i = 0; i < kSessions; ++i) {
        Slot& s = slots[i];
        ASSERT_TRUE(finished(s.write)) << i;
        ASSERT_TRUE(finished(s.read)) << i;
        EXPECT_EQ(s.read.data(), bytes({i & 0xFF, (i >> 8) & 0xFF})) << "each session gets its own echo";
    }
    for (int i = 0; i < kSessions; ++i) term(slots[i].term, slots[i].name, slots[i].init.c().lua_sid);
    for (int i = 0; i < kSessions; ++i) {
        ASSERT_TRUE(finished(slots[i].term)) << i;
        EXPECT_EQ(slots[i].term.c().lua_prim_rc, LUA_OK);
    }
    EXPECT_EQ(dravik_session_count(), 0);
    EXPECT_EQ(done().size(), static_cast<size_t>(4 * kSessions));
}

// A completion that must still wait holds back its own session only. The
// verb of session A comes from a thread that promised dravik_looked and
// never calls it, so A's completion waits its second out; B, on the same
// service thread, is not kept behind it.
struct Issuer {
    Verb* v;
    const char* lu;
    uint32_t sid;
};

void issueWithoutLook(void* arg) {
    auto* x = static_cast<Issuer*>(arg);
    dravik_looked();   // this thread now says when it has looked...
    fill(*x->v, RUI_READ, x->lu, x->sid);
    x->v->c().lua_flag1 = LUA_FLOW_LU_NORM;
    x->v->c().lua_data_ptr = x->v->buf;
    x->v->c().lua_max_length = sizeof x->v->buf;
    RUI_CALL(x->v->rec());   // ...and does not, this time
    x->v->returnedInProgress = (x->v->c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

TEST_F(DravikTest, OneSessionWaitingHoldsBackNoOther) {
    serviceOnly();
    char names[8][9];
    uint32_t sids[8];
    int a = -1, b = -1;
    for (int i = 0; i < 8 && b < 0; ++i) {
        std::snprintf(names[i], sizeof names[i], "LUW%d", i);
        sids[i] = open(names[i]);
        ASSERT_NE(sids[i], 0u);
        for (int j = 0; j < i; ++j)
            if (sids[j] % 4 == sids[i] % 4) {   // sessions share a service thread by id
                a = j;
                b = i;
            }
    }
    ASSERT_GE(b, 0);
    const uint8_t rh[3] = {0x03, 0x90, 0x00};
    ASSERT_EQ(dravik_send(sids[a], LU_NORM, nullptr, rh, "a", 1), DRAVIK_OK);
    ASSERT_EQ(dravik_send(sids[b], LU_NORM, nullptr, rh, "b", 1), DRAVIK_OK);
    Verb ra, rb;
    Issuer x{&ra, names[a], sids[a]};
    os::Thread* t = nullptr;
    ASSERT_EQ(os::threadCreate(issueWithoutLook, &x, 0, &t), 0u);
    os::threadJoin(t);
    ASSERT_TRUE(ra.inProgress());
    read(rb, names[b], sids[b], LUA_FLOW_LU_NORM);
    ASSERT_TRUE(finished(rb, 500));
    EXPECT_EQ(done().count(ra.rec()), 0u) << "A still waits for its look";
    ASSERT_TRUE(finished(ra, kWait));
    EXPECT_EQ(ra.data(), bytes({'a'}));
}

}  // namespace
