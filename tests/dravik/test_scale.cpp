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
    // that only the data below travels.
    int line = 0;
    ASSERT_EQ(dravik_host_load_text("bind_after_init no\n", &line), DRAVIK_OK);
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

}  // namespace
