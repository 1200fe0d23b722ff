// A session opened through Korvan: the application's window is told of a
// new STSN and a new BIND in session ("KorvanStsn", "KorvanBind", both
// message parameters 0).
#include "flow_harness.h"

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace flow {
namespace {

struct Message {
    uint32_t id;
    uintptr_t wparam;
    intptr_t lparam;
};

// The application's window: a message-only window on Windows, a kvq queue
// on Linux. Messages are taken on the thread that made it.
class AppWindow {
public:
    AppWindow() {
#if defined(_WIN32)
        hwnd_ = CreateWindowExA(0, "STATIC", "flow", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
#else
        hwnd_ = kvq_create();
#endif
    }
    ~AppWindow() {
#if defined(_WIN32)
        if (hwnd_) DestroyWindow(hwnd_);
#else
        if (hwnd_) kvq_destroy(hwnd_);
#endif
    }
#if defined(_WIN32)
    KORVAN_WINDOW handle() const { return reinterpret_cast<KORVAN_WINDOW>(hwnd_); }
#else
    KORVAN_WINDOW handle() const { return hwnd_; }
#endif
    static uint32_t id(const char* name) {
#if defined(_WIN32)
        return RegisterWindowMessageA(name);
#else
        return kvq_message_id(name);
#endif
    }
    // Waits for the next message with this identity; others are kept in seen.
    bool wait(uint32_t id, Message* out, uint32_t timeoutMs = kWait) {
        const uint64_t end = os::monotonicMs() + timeoutMs;
        for (;;) {
            Message m{};
            const uint64_t now = os::monotonicMs();
            if (now >= end) return false;
            if (!take(&m, static_cast<uint32_t>(end - now))) continue;
            if (m.id == id) {
                *out = m;
                return true;
            }
            seen.push_back(m);
        }
    }
    std::vector<Message> seen;

private:
    bool take(Message* m, uint32_t timeoutMs) {
#if defined(_WIN32)
        MSG msg;
        if (PeekMessageA(&msg, hwnd_, 0, 0, PM_REMOVE)) {
            *m = Message{msg.message, msg.wParam, msg.lParam};
            return true;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_POSTMESSAGE | QS_ALLINPUT);
        return false;
#else
        KVQ_MESSAGE msg;
        if (kvq_get(hwnd_, &msg, static_cast<int>(timeoutMs)) != 1) return false;
        *m = Message{msg.message, msg.wparam, msg.lparam};
        return true;
#endif
    }
#if defined(_WIN32)
    HWND hwnd_ = nullptr;
#else
    KORVAN_WINDOW hwnd_ = nullptr;
#endif
};

class Window : public Session {
protected:
    void openThroughKorvan() {
        KORVAN_STARTUP_DATA data{};
        ASSERT_EQ(KorvanStartup(1, &data), KORVAN_OK);
        ASSERT_NE(window_.handle(), nullptr);
        Verb& v = make(SLI_OPEN);
        v.c().lua_sid = 0;
        v.c().lua_post_handle = 0;
        v.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        ASSERT_EQ(Korvan(window_.handle(), &v.rec), KORVAN_OK);
        if (returnedInProgress(&v.rec)) {
            Message m{};
            ASSERT_TRUE(window_.wait(AppWindow::id("Korvan"), &m)) << "no Korvan message for the OPEN";
            EXPECT_EQ(m.wparam, 0u);
            EXPECT_EQ(m.lparam, reinterpret_cast<intptr_t>(&v.rec));
        }
        ASSERT_EQ(v.prim(), LUA_OK);
        sid_ = v.c().lua_sid;
        rsid_ = dravik_find_session(lu_.c_str());
        ASSERT_NE(rsid_, 0u);
        dravik_host_standard(0);
        settle();
        markWrites();
    }
    AppWindow window_;
};

TEST_F(Window, StsnAndBindInSessionAreAnnounced) {
    openThroughKorvan();
    Message m{};
    hostSc({0xA2, 0x50, 0x00, 0x01, 0x00, 0x01});
    EXPECT_FALSE(nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_STSN).w.negative);
    ASSERT_TRUE(window_.wait(AppWindow::id("KorvanStsn"), &m)) << "no KorvanStsn";
    EXPECT_EQ(m.wparam, 0u);
    EXPECT_EQ(m.lparam, 0);

    hostSc({0x32, 0x02});
    EXPECT_FALSE(nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_UNBIND).w.negative);
    hostSc(bindImage(0x85, 0x85));
    EXPECT_FALSE(nextWrite(LU_EXP, 1, LUA_MESSAGE_TYPE_BIND).w.negative);
    ASSERT_TRUE(window_.wait(AppWindow::id("KorvanBind"), &m)) << "no KorvanBind";
    EXPECT_EQ(m.wparam, 0u);
    EXPECT_EQ(m.lparam, 0);
}

// KorvanStartup may be given no record to fill: it starts the entry point
// all the same (and still refuses a version below 1), and Korvan takes
// verbs after it.
TEST_F(Window, StartupWithoutARecord) {
    EXPECT_EQ(KorvanStartup(0, nullptr), KORVAN_VERSION_TOO_LOW);
    ASSERT_EQ(KorvanStartup(1, nullptr), KORVAN_OK);
    Verb& v = make(SLI_OPEN);
    v.c().lua_sid = 0;
    v.c().lua_post_handle = 0;
    v.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    ASSERT_EQ(Korvan(window_.handle(), &v.rec), KORVAN_OK);
    if (returnedInProgress(&v.rec)) {
        Message m{};
        ASSERT_TRUE(window_.wait(AppWindow::id("Korvan"), &m)) << "no Korvan message for the OPEN";
    }
    EXPECT_EQ(v.prim(), LUA_OK);
    sid_ = v.c().lua_sid;
    rsid_ = dravik_find_session(lu_.c_str());
}

}  // namespace
}  // namespace flow
