// The RUI service is found by name when the library loads: LUMECFG.INI,
// [SLI] RUI_LIBRARY. Each case needs a library loaded for the first time,
// so each runs in a process of its own (see provider.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <dravik/host.h>
#include <korvan/korvan.h>
#include <peltrane/peltrane_capture.h>
#include <platform/os.h>

#include "session_support.h"

namespace {

using SliCall = void(LUA_ENTRY*)(LUA_VERB_RECORD*);
std::atomic<int> done{0};
void LUA_ENTRY onDone(LUA_VERB_RECORD*) { ++done; }

// Writes LUMECFG.INI naming the service into a folder of the case's own and
// points the library at it.
void configure(const std::string& caseName, const std::string& library) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::absolute(fs::path("provider-" + caseName));
    fs::create_directories(dir);
    FILE* f = std::fopen((dir / "LUMECFG.INI").string().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "[SLI]\nRUI_LIBRARY=%s\n", library.c_str());
    std::fclose(f);
#if defined(_WIN32)
    SetEnvironmentVariableA("KORVAN_CONFIG_DIR", dir.string().c_str());
#else
    setenv("KORVAN_CONFIG_DIR", dir.string().c_str(), 1);
#endif
}

os::Library* loadKorvan() {
    // Linux: by its full path, since under a sanitizer the loader does not
    // search from here; Windows: beside this program.
    return os::libraryLoad(KORVAN_LIBRARY_PATH);
}

// Read right after the entry point returned, while the library may already
// be completing the verb and writing the flow bits of the same byte: the
// in_progress bit itself does not change after the return. Unsynchronised
// by the interface's design; a function of its own so that the race
// detector excuses exactly this read (tsan_options.cpp).
__attribute__((noinline)) bool wentInProgress(kt::Record& rec) {
    return (rec.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

// Issues a verb; waits for its routine when it went in progress.
bool run(SliCall entry, kt::Record& rec) {
    rec.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&onDone);
    const int before = done.load();
    entry(rec.r());
    if (!wentInProgress(rec)) return true;
    return kt::waitUntil([&] { return done.load() > before; });
}

void fillOpen(kt::Record& open, const char* lu) {
    open.c().lua_verb = LUA_VERB;
    open.c().lua_verb_length = LUA_OPEN_EXTENSION_OFFSET;
    open.c().lua_opcode = SLI_OPEN;
    kt::setName(open.c(), lu);
    open.r()->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
}

TEST(Provider, SessionRunsOverTheServiceTheProfileNames) {
    configure("relay", "kvrelay");
    os::Library* lib = loadKorvan();
    ASSERT_NE(lib, nullptr);
    auto sliCall = reinterpret_cast<SliCall>(os::librarySymbol(lib, "SLI_CALL"));
    ASSERT_NE(sliCall, nullptr);
    os::Library* relay = os::libraryLoad("kvrelay");  // the library's own copy
    ASSERT_NE(relay, nullptr);
    auto calls = reinterpret_cast<int (*)(unsigned)>(os::librarySymbol(relay, "kvrelay_calls"));
    ASSERT_NE(calls, nullptr);

    dravik_reset();
    kt::Record open;
    fillOpen(open, "LUREL");
    ASSERT_TRUE(run(sliCall, open));
    ASSERT_EQ(open.c().lua_prim_rc, LUA_OK);
    kt::Record close;
    close.c().lua_verb = LUA_VERB;
    close.c().lua_verb_length = LUA_CLOSE_LENGTH;
    close.c().lua_opcode = SLI_CLOSE;
    kt::setName(close.c(), "LUREL");
    ASSERT_TRUE(run(sliCall, close));
    EXPECT_EQ(close.c().lua_prim_rc, LUA_OK);
    auto cleanup = reinterpret_cast<int32_t(LUA_ENTRY*)()>(os::librarySymbol(lib, "KorvanCleanup"));
    ASSERT_NE(cleanup, nullptr);
    EXPECT_EQ(cleanup(), 1);

    // Every RUI verb of the session went through the named service.
    EXPECT_EQ(calls(RUI_INIT), 1);
    EXPECT_EQ(calls(RUI_TERM), 1);
    EXPECT_GE(calls(RUI_READ), 1);
    EXPECT_GE(calls(RUI_WRITE), 1);
}

// A service that cannot be used: one event-log entry naming it and the
// reason, and every SLI_OPEN fails at once with LUA_SYSTEM_ERROR and the
// documented secondary.
struct Unusable {
    const char* caseName;
    const char* library;
    std::uint32_t secondary;
    const char* logged;
};

void expectUnusable(const Unusable& u) {
    configure(u.caseName, u.library);
    peltrane_set_control(-1, 12, 0xFFFF);
    peltrane_test::Capture cap;
    os::Library* lib = loadKorvan();
    ASSERT_NE(lib, nullptr);
    auto sliCall = reinterpret_cast<SliCall>(os::librarySymbol(lib, "SLI_CALL"));
    ASSERT_NE(sliCall, nullptr);
    for (int i = 0; i < 2; ++i) {
        kt::Record open;
        fillOpen(open, "LUNONE");
        open.c().lua_post_handle = reinterpret_cast<std::uintptr_t>(&onDone);
        sliCall(open.r());
        EXPECT_FALSE(open.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS);
        EXPECT_EQ(open.c().lua_prim_rc, LUA_SYSTEM_ERROR);
        EXPECT_EQ(open.c().lua_sec_rc, u.secondary);
    }
    int entries = 0;
    for (const auto& e : cap.entries(PELTRANE_KIND_LOG)) {
        if (e.number != 814) continue;
        ++entries;
        EXPECT_NE(e.text.find(u.library), std::string::npos) << e.text;
        EXPECT_NE(e.text.find(u.logged), std::string::npos) << e.text;
    }
    EXPECT_EQ(entries, 1);
}

TEST(Provider, MissingServiceFailsEveryOpen) {
    expectUnusable({"missing", "nosuchrui", 126, "cannot be loaded"});
}

TEST(Provider, ServiceWithoutRuiCallFailsEveryOpen) {
    // An exit library of the tests: loadable, but no RUI service.
    expectUnusable({"norui", "kvexit", 127, "has no RUI_CALL"});
}

}  // namespace
