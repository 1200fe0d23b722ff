// Support for the session scenario tests: verb records, the three ways a
// verb is signalled, and the test's side of the window-message channel.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dravik/host.h>
#include <korvan/korvan.h>
#include <platform/os.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace kt {

enum Kind { VIA_SLI = 0, VIA_SLI_CALL = 1, VIA_KORVAN = 2 };
inline const char* kindName(Kind k) {
    return k == VIA_SLI ? "SLI" : k == VIA_SLI_CALL ? "SLI_CALL" : "Korvan";
}

// Waits for pred, checking it every millisecond, up to ms.
inline bool waitUntil(const std::function<bool()>& pred, unsigned ms = 10000) {
    const std::uint64_t end = os::monotonicMs() + ms;
    for (;;) {
        if (pred()) return true;
        if (os::monotonicMs() >= end) return false;
        os::sleepMs(1);
    }
}

// A record with room for the longest SLI_OPEN on every target.
struct Record {
    alignas(8) unsigned char bytes[512];
    Record() { std::memset(bytes, 0, sizeof bytes); }
    LUA_VERB_RECORD* r() { return reinterpret_cast<LUA_VERB_RECORD*>(bytes); }
    LUA_COMMON& c() { return r()->common; }
};

inline void setName(LUA_COMMON& c, const char* name) {
    std::memset(c.lua_luname, ' ', 8);
    std::memcpy(c.lua_luname, name, std::strlen(name) > 8 ? 8 : std::strlen(name));
}

// The window channel of the test thread: a message-only window on Windows,
// a queue on Linux. Messages not yet asked for are kept.
class Window {
public:
    struct Msg {
        std::uint32_t id;
        std::uintptr_t wparam;
        std::intptr_t lparam;
    };
#if defined(_WIN32)
    Window() { h_ = CreateWindowExA(0, "STATIC", "kt", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr); }
    ~Window() { DestroyWindow(h_); }
    KORVAN_WINDOW handle() const { return h_; }
#else
    Window() { q_ = kvq_create(); }
    ~Window() { kvq_destroy(q_); }
    KORVAN_WINDOW handle() const { return q_; }
#endif
    // The next message with this identity (lparam too, unless any), or false.
    bool take(std::uint32_t id, Msg* out, unsigned ms, std::intptr_t lparam = 0, bool anyLparam = true) {
        const std::uint64_t end = os::monotonicMs() + ms;
        for (;;) {
            for (std::size_t i = 0; i < kept_.size(); ++i) {
                if (kept_[i].id == id && (anyLparam || kept_[i].lparam == lparam)) {
                    if (out) *out = kept_[i];
                    kept_.erase(kept_.begin() + static_cast<long>(i));
                    return true;
                }
            }
            const std::uint64_t now = os::monotonicMs();
            if (now >= end) return false;
            pump(static_cast<unsigned>(end - now));
        }
    }
    // Takes everything already there, without waiting.
    std::size_t count(std::uint32_t id) {
        pump(0);
        std::size_t n = 0;
        for (auto& m : kept_) n += m.id == id;
        return n;
    }

private:
    void pump(unsigned ms) {
#if defined(_WIN32)
        MSG m;
        if (!PeekMessageA(&m, h_, 0, 0, PM_REMOVE)) {
            if (ms == 0) return;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
            if (!PeekMessageA(&m, h_, 0, 0, PM_REMOVE)) return;
        }
        kept_.push_back({m.message, static_cast<std::uintptr_t>(m.wParam), static_cast<std::intptr_t>(m.lParam)});
        while (PeekMessageA(&m, h_, 0, 0, PM_REMOVE))
            kept_.push_back({m.message, static_cast<std::uintptr_t>(m.wParam), static_cast<std::intptr_t>(m.lParam)});
#else
        KVQ_MESSAGE m;
        if (kvq_get(q_, &m, static_cast<int>(ms)) != 1) return;
        kept_.push_back({m.message, m.wparam, m.lparam});
        while (kvq_peek(q_, &m, 1) == 1) kept_.push_back({m.message, m.wparam, m.lparam});
#endif
    }
#if defined(_WIN32)
    HWND h_;
#else
    KORVAN_WINDOW q_;
#endif
    std::vector<Msg> kept_;
};

// An event the application owns (SLI's lua_post_handle).
class AppEvent {
public:
#if defined(_WIN32)
    AppEvent() { h_ = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
    ~AppEvent() { CloseHandle(h_); }
    std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(h_); }
    // Times set since the last call (Windows: 0 or 1), waiting up to ms for one.
    int wait(unsigned ms) { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0 ? 1 : 0; }
#else
    AppEvent() { fd_ = eventfd(0, EFD_NONBLOCK); }
    ~AppEvent() { close(fd_); }
    std::uintptr_t handle() const { return static_cast<std::uintptr_t>(fd_); }
    int wait(unsigned ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(ms)) != 1) return 0;
        std::uint64_t n = 0;
        return read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? static_cast<int>(n) : 0;
    }
#endif
private:
#if defined(_WIN32)
    HANDLE h_;
#else
    int fd_;
#endif
};

}  // namespace kt
