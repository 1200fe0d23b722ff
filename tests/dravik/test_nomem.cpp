// Ending a session never needs memory: RUI_TERM with every allocation of
// the calling thread failing. This program's operator new replaces the one
// dravik uses (the dynamic linker binds dravik's calls to it), so a thread
// can make every allocation fail while it is inside RUI_CALL.
#include "client.h"

#include <cstdlib>
#include <new>

// The replacement pairs malloc with free itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
thread_local bool t_failNew = false;
}

void* operator new(std::size_t n) {
    if (t_failNew) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (t_failNew) return nullptr;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace rt;

namespace {

class NoMemory : public DravikTest {};

TEST_F(NoMemory, RuiTermEndsTheSessionAndItsReads) {
    serviceOnly();
    const char* lu = "LUNOMEM";
    const uint32_t sid = open(lu);
    ASSERT_NE(sid, 0u);
    Verb rd[LUA_FLOW_COUNT];
    const uint8_t bits[LUA_FLOW_COUNT] = {LUA_FLOW_LU_NORM, LUA_FLOW_SSCP_NORM, LUA_FLOW_LU_EXP, LUA_FLOW_SSCP_EXP};
    for (int f = 0; f < LUA_FLOW_COUNT; ++f) read(rd[f], lu, sid, bits[f]);

    // Nothing can be allocated: a write is refused for want of memory...
    Verb w;
    fill(w, RUI_WRITE, lu, sid);
    w.c().lua_flag1 = LUA_FLOW_LU_NORM;
    w.c().lua_rh[0] = 0x03;
    w.c().lua_data_ptr = w.buf;
    w.c().lua_data_length = 1;
    t_failNew = true;
    RUI_CALL(w.rec());
    t_failNew = false;
    ASSERT_EQ(w.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS, 0);
    EXPECT_EQ(w.c().lua_prim_rc, LUA_UNSUCCESSFUL);
    dravik_looked();

    // ...but RUI_TERM still ends the session.
    Verb t;
    fill(t, RUI_TERM, lu, sid);
    t_failNew = true;
    RUI_CALL(t.rec());
    t_failNew = false;
    t.returnedInProgress = (t.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
    t.returnedPrim = t.c().lua_prim_rc;
    dravik_looked();
    EXPECT_TRUE(t.returnedInProgress) << std::hex << t.returnedPrim << "/" << t.c().lua_sec_rc;
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(t.c().lua_prim_rc, LUA_OK);
    for (int f = 0; f < LUA_FLOW_COUNT; ++f) {
        ASSERT_TRUE(finished(rd[f])) << f;
        EXPECT_EQ(rd[f].c().lua_prim_rc, LUA_CANCELLED) << f;
        EXPECT_EQ(rd[f].c().lua_sec_rc, LUA_SESSION_TERMINATED) << f;
    }
    EXPECT_EQ(dravik_session_count(), 0);
    EXPECT_EQ(dravik_find_session(lu), 0u);
}

}  // namespace
