// The korvan side of every case: an application using SLI, each verb with
// its own eventfd, waiting for the ones that go in progress.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <korvan/korvan.h>

#include "bench_common.h"

namespace kb {

using SliFn = void(LUA_ENTRY*)(LUA_VERB_RECORD*);

struct SliVerb {
    alignas(8) LUA_VERB_RECORD rec{};
    AppEvent ev;
    LUA_COMMON& c() { return rec.common; }
};

class SliSession {
public:
    explicit SliSession(const char* lu, SliFn sli = &SLI) : sli_(sli) {
        std::snprintf(lu_, sizeof lu_, "%s", lu);
    }

    // Issues and, when it went in progress, waits for it. True for LUA_OK.
    bool run(SliVerb& v, int timeoutMs = 20000) {
        start(v);
        return finish(v, timeoutMs);
    }
    void start(SliVerb& v) {
        v.ev.drain();
        sli_(&v.rec);
    }
    // The in-progress bit stays set once the verb went in progress, so this
    // look is safe even when the completion has already been written.
    bool finish(SliVerb& v, int timeoutMs = 20000) {
        if (v.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) {
            if (!v.ev.wait(timeoutMs)) return false;
        }
        return v.c().lua_prim_rc == LUA_OK;
    }

    bool open() {
        prepare(open_, SLI_OPEN);
        open_.c().lua_verb_length = LUA_OPEN_MIN_LENGTH + 4;
        open_.c().lua_sid = 0;
        open_.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        if (!run(open_)) return false;
        sid_ = open_.c().lua_sid;
        return true;
    }
    // Starts the open without waiting (for opening many at once).
    void startOpen() {
        prepare(open_, SLI_OPEN);
        open_.c().lua_verb_length = LUA_OPEN_MIN_LENGTH + 4;
        open_.c().lua_sid = 0;
        open_.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        start(open_);
    }
    bool finishOpen() {
        if (!finish(open_, 120000)) return false;
        sid_ = open_.c().lua_sid;
        return true;
    }
    bool close(bool abend = false) {
        prepare(close_, SLI_CLOSE);
        close_.c().lua_verb_length = LUA_CLOSE_LENGTH;
        if (abend) close_.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        return run(close_);
    }
    void startReceive(Byte* buf, std::uint16_t max, AppEvent* ev = nullptr) {
        prepare(recv_, SLI_RECEIVE, ev);
        recv_.c().lua_verb_length = LUA_RECEIVE_LENGTH;
        recv_.c().lua_flag1 = LUA_FLOW_LU_NORM;
        recv_.c().lua_max_length = max;
        recv_.c().lua_data_ptr = buf;
        if (ev)
            sli_(&recv_.rec);
        else
            start(recv_);
    }
    // The received length, or -1.
    long finishReceive(int timeoutMs = 20000) {
        if (!finish(recv_, timeoutMs)) return -1;
        return recv_.c().lua_data_length;
    }
    void startSend(const Byte* data, std::uint16_t len, AppEvent* ev = nullptr) {
        prepare(send_, SLI_SEND, ev);
        send_.c().lua_verb_length = LUA_SEND_LENGTH;
        send_.c().lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        send_.c().lua_data_ptr = const_cast<Byte*>(data);
        send_.c().lua_data_length = len;
        if (ev)
            sli_(&send_.rec);
        else
            start(send_);
    }
    bool finishSend() { return finish(send_); }
    bool send(const Byte* data, std::uint16_t len) {
        startSend(data, len);
        return finishSend();
    }
#ifdef _WIN32
    // Send, and the host's echo into buf. Each verb has its own event (an
    // auto-reset event cannot count two sets), and one wait takes both:
    // each verb that went in progress sets its event exactly once, so there
    // is nothing to drain before the next echo.
    bool echo(const Byte* data, std::uint16_t len, Byte* buf, std::uint16_t max) {
        startSend(data, len, &send_.ev);
        startReceive(buf, max, &recv_.ev);
        HANDLE h[2];
        DWORD n = 0;
        if (send_.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) h[n++] = send_.ev.native();
        if (recv_.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) h[n++] = recv_.ev.native();
        if (n > 0 && WaitForMultipleObjects(n, h, TRUE, 20000) >= WAIT_OBJECT_0 + n) return false;
        return send_.c().lua_prim_rc == LUA_OK && recv_.c().lua_prim_rc == LUA_OK && recv_.c().lua_data_length == len;
    }
#else
    // Send, and the host's echo into buf. Both verbs signal one eventfd, as
    // the baselines' one event per session: its counter adds up the sets,
    // so one wake can collect both completions.
    bool echo(const Byte* data, std::uint16_t len, Byte* buf, std::uint16_t max) {
        pair_.drain();
        startSend(data, len, &pair_);
        startReceive(buf, max, &pair_);
        int pending = ((send_.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) ? 1 : 0) +
                      ((recv_.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) ? 1 : 0);
        if (pending > 0 && spinUs_ > 0) spinUntilDone();
        while (pending > 0) {
            const std::uint64_t n = pair_.take(20000);
            if (n == 0) return false;
            pending -= static_cast<int>(n);
        }
        return send_.c().lua_prim_rc == LUA_OK && recv_.c().lua_prim_rc == LUA_OK && recv_.c().lua_data_length == len;
    }
#endif
    // How long echo looks at its two records before it blocks on the
    // event (0: blocks at once).
    void setSpinUs(unsigned us) { spinUs_ = us; }
    std::uint32_t sid() const { return sid_; }
    // The codes of every verb, for a failure message.
    std::string lastCodes() {
        char b[200];
        std::snprintf(b, sizeof b, "open %04X/%08X close %04X/%08X send %04X/%08X receive %04X/%08X len %u",
                      open_.c().lua_prim_rc, open_.c().lua_sec_rc, close_.c().lua_prim_rc, close_.c().lua_sec_rc,
                      send_.c().lua_prim_rc, send_.c().lua_sec_rc, recv_.c().lua_prim_rc, recv_.c().lua_sec_rc,
                      recv_.c().lua_data_length);
        return b;
    }
    const char* lu() const { return lu_; }

private:
    unsigned spinUs_ = 0;
    // Until both verbs have their final codes or the spin is over; the
    // event is then taken as before, without a block when both are done.
    void spinUntilDone() {
        const std::uint64_t end = nowNs() + std::uint64_t(spinUs_) * 1000;
        auto done = [](SliVerb& v) {
            return !(v.c().lua_flag2 & LUA_FLAG2_IN_PROGRESS) ||
                   __atomic_load_n(&v.c().lua_prim_rc, __ATOMIC_ACQUIRE) != LUA_IN_PROGRESS;
        };
        while (!(done(send_) && done(recv_)) && nowNs() < end) __builtin_ia32_pause();
    }

    void prepare(SliVerb& v, std::uint16_t opcode, AppEvent* ev = nullptr) {
        std::memset(&v.rec, 0, sizeof v.rec);
        v.c().lua_verb = LUA_VERB;
        v.c().lua_opcode = opcode;
        v.c().lua_sid = sid_;
        setName(v.c(), lu_);
        v.c().lua_post_handle = ev ? ev->handle() : v.ev.handle();
    }

    SliFn sli_;
    char lu_[9] = {};
    std::uint32_t sid_ = 0;
    SliVerb open_, close_, send_, recv_;
    AppEvent pair_;
};

}  // namespace kb
