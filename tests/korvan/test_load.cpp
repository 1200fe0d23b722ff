// The shared library as an application loads it: the entry routine runs at
// load and reads DEFAULT_RU_SIZE from LUMECFG.INI, which a BIND that gives
// no send size then uses for chaining, and STATE_MACHINE_SPIN_US.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dravik/host.h>
#include <dravik/host.hpp>
#include <korvan/korvan.h>
#include <platform/os.h>

#include "session_support.h"

namespace {

#if !defined(_WIN32)
std::atomic<int> done{0};
void LUA_ENTRY onDone(LUA_VERB_RECORD*) { ++done; }

using SliCall = void(LUA_ENTRY*)(LUA_VERB_RECORD*);

// Read right after the entry point returned, while the library may already
// be completing the verb and writing the flow bits of the same byte: the
// in_progress bit itself does not change after the return. Unsynchronised
// by the interface's design; a function of its own so that the race
// detector excuses exactly this read (tsan_options.cpp).
__attribute__((noinline)) bool wentInProgress(kt::Record& rec) {
    return (rec.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

// Issues a verb and, when it went in progress, waits for its routine. A
// verb may also complete before the entry point returns (a close or send
// whose RUI verbs the service completed at once): its routine is then never
// called, and the in_progress bit, which only the entry point sets, says so.
bool run(SliCall entry, kt::Record& rec) {
    rec.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&onDone);
    const int before = done.load();
    entry(rec.r());
    if (!wentInProgress(rec)) return true;
    return kt::waitUntil([&] { return done.load() > before; });
}
#endif

TEST(LibraryLoad, DefaultRuSizeComesFromTheProfileFile) {
#if defined(_WIN32)
    // On Windows the file lives in the Windows folder, shared by every test
    // program run at the same time; changing it there would disturb them.
    GTEST_SKIP() << "profile file in the Windows folder";
#else
    char dir[] = "/tmp/kvloadXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/LUMECFG.INI";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The state-machine thread spins before it blocks, too: the session
    // must run the same.
    std::fputs("[SLI]\nDEFAULT_RU_SIZE=512\nSTATE_MACHINE_SPIN_US=200\n", f);
    std::fclose(f);
    setenv("KORVAN_CONFIG_DIR", dir, 1);

    // By its full path: under a sanitizer the loader does not search from here.
    os::Library* lib = os::libraryLoad(KORVAN_LIBRARY_PATH);  // the entry routine runs now
    ASSERT_NE(lib, nullptr);
    auto sliCall = reinterpret_cast<SliCall>(os::librarySymbol(lib, "SLI_CALL"));
    ASSERT_NE(sliCall, nullptr);

    dravik_reset();
    ASSERT_EQ(dravik_host_load_text("BIND SEND 0 RECV 0x85\nECHO OFF\n", nullptr), DRAVIK_OK);
    kt::Record open;
    open.c().lua_verb = LUA_VERB;
    open.c().lua_verb_length = LUA_OPEN_EXTENSION_OFFSET;
    open.c().lua_opcode = SLI_OPEN;
    kt::setName(open.c(), "LULOAD");
    open.r()->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    ASSERT_TRUE(run(sliCall, open));
    ASSERT_EQ(open.c().lua_prim_rc, LUA_OK);

    const std::uint32_t from = dravik_write_count();
    static unsigned char data[600];
    std::memset(data, 0x5A, sizeof data);
    kt::Record send;
    send.c().lua_verb = LUA_VERB;
    send.c().lua_verb_length = LUA_SEND_LENGTH;
    send.c().lua_opcode = SLI_SEND;
    kt::setName(send.c(), "LULOAD");
    send.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
    send.c().lua_data_ptr = data;
    send.c().lua_data_length = sizeof data;
    ASSERT_TRUE(run(sliCall, send));
    EXPECT_EQ(send.c().lua_prim_rc, LUA_OK);
    // 600 bytes at 512 a request unit: a chain of 512 and 88.
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.luname = "LULOAD";
    m.flow = LU_NORM;
    m.response = 0;
    DRAVIK_WRITE a, b;
    const int i = dravik_wait_write(&m, from, 10000, &a);
    ASSERT_GE(i, 0);
    ASSERT_GE(dravik_wait_write(&m, static_cast<std::uint32_t>(i) + 1, 10000, &b), 0);
    EXPECT_EQ(a.length, 512u);
    EXPECT_EQ(b.length, 88u);

    kt::Record close;
    close.c().lua_verb = LUA_VERB;
    close.c().lua_verb_length = LUA_CLOSE_LENGTH;
    close.c().lua_opcode = SLI_CLOSE;
    close.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
    kt::setName(close.c(), "LULOAD");
    // Its RUI_TERM is held until the close has gone in progress: completed
    // at once, before SLI_CALL decides, it would be returned, not signalled.
    DRAVIK_RULE hold{};
    hold.opcode = RUI_TERM;
    hold.mode = DRAVIK_HOLD;
    ASSERT_EQ(dravik_set_completion(&hold), DRAVIK_OK);
    close.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&onDone);
    const int before = done.load();
    sliCall(close.r());
    DRAVIK_VERB held;
    ASSERT_EQ(dravik_wait_outstanding(0, RUI_TERM, DRAVIK_STATE_HELD, 10000, &held), DRAVIK_OK);
    dravik_clear_completions();
    dravik_release_all(0);
    ASSERT_TRUE(kt::waitUntil([&] { return done.load() > before; }));
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    auto cleanup = reinterpret_cast<int32_t(LUA_ENTRY*)()>(os::librarySymbol(lib, "KorvanCleanup"));
    ASSERT_NE(cleanup, nullptr);
    EXPECT_EQ(cleanup(), 1);
    EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
    // The library stays loaded: its state-machine thread may still be on
    // its way out.
    std::remove(file.c_str());
    rmdir(dir);
#endif
}

}  // namespace
