// Windows: an event HANDLE for SLI, a routine plus an event for SLI_CALL, a
// message-only window with its message loop for Korvan.
#include <windows.h>

#include "notify.h"

namespace slitalk {

namespace {

// Call it straight after the failing function: a later API call may overwrite the error code.
std::string lastError(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

class SliEvents : public Notifier {
public:
    bool start(std::string&) override { return true; }
    bool prepare(Pending& p, std::string& err) override {
        // Manual reset (TRUE) matters: the event stays set after WaitForMultipleObjects has seen
        // it, so the second look in wait() still finds it. An auto-reset event would be cleared by
        // the first wait and the completion lost.
        HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!h) { err = lastError("CreateEventA"); return false; }
        p.event = reinterpret_cast<uintptr_t>(h);
        p.vr->rec.common.lua_post_handle = p.event;
        return true;
    }
    bool call(Pending& p, std::string&) override {
        SLI(&p.vr->rec);
        return true;
    }
    void wait(const std::vector<Pending*>& verbs, int ms) override {
        std::vector<HANDLE> hs;
        std::vector<Pending*> who;
        for (Pending* p : verbs) {
            // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS (64) handles. Verbs beyond
            // that are left out of this pass; their events stay set until a later pass looks.
            if (p->vr->done.load() || hs.size() == MAXIMUM_WAIT_OBJECTS) continue;
            hs.push_back(reinterpret_cast<HANDLE>(p->event));
            who.push_back(p);
        }
        if (hs.empty()) return;
        DWORD r = WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), FALSE, static_cast<DWORD>(ms));
        // With 2 handles, 0 and 1 go on to the loop; WAIT_TIMEOUT (258) and WAIT_FAILED
        // (0xFFFFFFFF) return with nothing marked.
        if (r >= WAIT_OBJECT_0 + hs.size()) return;
        // Several may be set: look at each without waiting.
        for (size_t i = 0; i < hs.size(); ++i)
            if (WaitForSingleObject(hs[i], 0) == WAIT_OBJECT_0) who[i]->vr->done.store(1);
    }
    void finish(Pending& p) override {
        if (p.event) CloseHandle(reinterpret_cast<HANDLE>(p.event));
        p.event = 0;
    }
};

HANDLE g_callEvent = nullptr;

void LUA_ENTRY completed(LUA_VERB_RECORD* rec) {
    // done goes first: the thread that SetEvent wakes must find the flag already set.
    reinterpret_cast<VerbRecord*>(rec)->done.store(1);
    SetEvent(g_callEvent);
}

class SliRoutine : public Notifier {
public:
    bool start(std::string& err) override {
        // Auto reset (second argument FALSE): one wait uses up the signal. Several completions may
        // merge into one signal, which is enough because wait() only wakes the caller and the done
        // flags name the verbs.
        g_callEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!g_callEvent) { err = lastError("CreateEventA"); return false; }
        return true;
    }
    bool prepare(Pending& p, std::string&) override {
        p.vr->rec.common.lua_post_handle = reinterpret_cast<uintptr_t>(&completed);
        return true;
    }
    bool call(Pending& p, std::string&) override {
        SLI_CALL(&p.vr->rec);
        return true;
    }
    void wait(const std::vector<Pending*>& verbs, int ms) override {
        for (Pending* p : verbs)
            if (p->vr->done.load()) return;
        WaitForSingleObject(g_callEvent, static_cast<DWORD>(ms));
    }
    void finish(Pending&) override {}
};

class KorvanWindow : public Notifier {
public:
    // Only after a run that ended well: no verb is left with the library.
    ~KorvanWindow() override {
        if (!hwnd_) return;
        KorvanCleanup();
        // Windows lets only the creating thread destroy a window, so the notifier must be deleted
        // on the thread that ran start(). wait() belongs there too, as it reads its own thread's
        // queue.
        DestroyWindow(hwnd_);
    }
    bool start(std::string& err) override {
        KORVAN_STARTUP_DATA d{};
        int32_t r = KorvanStartup(1, &d);
        if (r != KORVAN_OK) { err = "KorvanStartup returned " + std::to_string(r); return false; }
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "slitalk";
        // The class is not unregistered here, so a second start() in the same process finds it in
        // place and goes on.
        if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            err = lastError("RegisterClassA");
            return false;
        }
        hwnd_ = CreateWindowExA(0, "slitalk", "slitalk", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        if (!hwnd_) { err = lastError("CreateWindowExA"); return false; }
        // The same string gives the same id throughout the Windows session, so two modules can
        // agree on a message without a shared constant.
        id_ = RegisterWindowMessageA("Korvan");
        bind_ = RegisterWindowMessageA("KorvanBind");
        stsn_ = RegisterWindowMessageA("KorvanStsn");
        return true;
    }
    bool prepare(Pending& p, std::string&) override {
        p.vr->rec.common.lua_post_handle = 0;
        return true;
    }
    bool call(Pending& p, std::string& err) override {
        int32_t r = Korvan(hwnd_, &p.vr->rec);
        if (r == KORVAN_OK) return true;
        err = korvanRefusal(r);
        return false;
    }
    void wait(const std::vector<Pending*>&, int ms) override {
        MSG m;
        // MsgWaitForMultipleObjects wakes for messages that arrive after the last look at the
        // queue, not for ones a peek has already seen. So it is skipped when this peek finds one;
        // otherwise a queued completion could sit there for the full ms.
        if (!PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE))
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(ms), QS_ALLPOSTMESSAGE);
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == id_ && m.lParam) {
                reinterpret_cast<VerbRecord*>(m.lParam)->done.store(1);
            } else if ((m.message == bind_ || m.message == stsn_) && note) {
                note(m.message == bind_ ? "message KorvanBind" : "message KorvanStsn");
            } else {
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
        }
    }
    void finish(Pending&) override {}

private:
    HWND hwnd_ = nullptr;
    UINT id_ = 0, bind_ = 0, stsn_ = 0;
};

}  // namespace

std::unique_ptr<Notifier> makeNotifier(Entry e) {
    switch (e) {
    case Entry::SliCall: return std::make_unique<SliRoutine>();
    case Entry::Korvan: return std::make_unique<KorvanWindow>();
    default: return std::make_unique<SliEvents>();
    }
}

}  // namespace slitalk
