// Linux: eventfd for SLI, a routine plus an eventfd for SLI_CALL, a kvq
// queue for Korvan.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "notify.h"

namespace slitalk {

namespace {

// An eventfd read needs a buffer of at least 8 bytes; it returns the whole count and sets it to 0.
// The descriptors here are non-blocking, so a count already at 0 gives an error at once, which is
// ignored.
void drain(int fd) {
    uint64_t v = 0;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

// One eventfd per verb: prepare() makes it and hands it to the library in the record, wait() turns
// its signal into done, finish() closes it. finish() must come after completion, since the library
// signals through that descriptor.
class SliEvents : public Notifier {
public:
    bool start(std::string&) override { return true; }
    bool prepare(Pending& p, std::string& err) override {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) { err = std::string("eventfd: ") + std::strerror(errno); return false; }
        p.event = static_cast<uintptr_t>(fd);
        p.vr->rec.common.lua_post_handle = p.event;
        return true;
    }
    bool call(Pending& p, std::string&) override {
        SLI(&p.vr->rec);
        return true;
    }
    void wait(const std::vector<Pending*>& verbs, int ms) override {
        std::vector<pollfd> fds;
        std::vector<Pending*> who;
        for (Pending* p : verbs) {
            if (p->vr->done.load()) continue;
            fds.push_back({static_cast<int>(p->event), POLLIN, 0});
            who.push_back(p);
        }
        // poll() with no descriptors would just sleep for ms.
        if (fds.empty()) return;
        // A time-out (0) and an error such as EINTR (-1) end alike: no verb is marked, and the
        // caller's deadline loop decides whether to wait again.
        if (poll(fds.data(), fds.size(), ms) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & POLLIN) {
                drain(fds[i].fd);
                who[i]->vr->done.store(1);
            }
    }
    void finish(Pending& p) override {
        if (p.event) close(static_cast<int>(p.event));
        p.event = 0;
    }
};

// Shared by the verbs issued through SLI_CALL: the routine gets only the record, so it has to find
// the descriptor in a global.
int g_callFd = -1;

void LUA_ENTRY completed(LUA_VERB_RECORD* rec) {
    // The cast holds only while rec is the first member of VerbRecord. done is set before the
    // write so that the woken waiter finds it.
    reinterpret_cast<VerbRecord*>(rec)->done.store(1);
    uint64_t one = 1;
    ssize_t r = write(g_callFd, &one, sizeof one);
    (void)r;
}

class SliRoutine : public Notifier {
public:
    bool start(std::string& err) override {
        g_callFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (g_callFd < 0) { err = std::string("eventfd: ") + std::strerror(errno); return false; }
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
        pollfd f{g_callFd, POLLIN, 0};
        // Three completions before this poll leave a count of 3; one drain clears it, and the done
        // flags tell which verbs they were.
        if (poll(&f, 1, ms) > 0) drain(g_callFd);
    }
    void finish(Pending&) override {}
    void stop() override {
        // The library may still call the routine for a verb it cancels; the
        // descriptor stays open until the process ends.
    }
};

class KorvanQueue : public Notifier {
public:
    // Only after a run that ended well: no verb is left with the library.
    ~KorvanQueue() override {
        if (!q_) return;
        KorvanCleanup();
        kvq_destroy(q_);
    }
    bool start(std::string& err) override {
        KORVAN_STARTUP_DATA d{};
        int32_t r = KorvanStartup(1, &d);
        if (r != KORVAN_OK) { err = "KorvanStartup returned " + std::to_string(r); return false; }
        q_ = kvq_create();
        if (!q_) { err = "kvq_create failed"; return false; }
        id_ = kvq_message_id("Korvan");
        bind_ = kvq_message_id("KorvanBind");
        stsn_ = kvq_message_id("KorvanStsn");
        return true;
    }
    bool prepare(Pending& p, std::string&) override {
        // No event and no routine: completion is reported by a message to the queue passed to
        // Korvan().
        p.vr->rec.common.lua_post_handle = 0;
        return true;
    }
    bool call(Pending& p, std::string& err) override {
        int32_t r = Korvan(q_, &p.vr->rec);
        if (r == KORVAN_OK) return true;
        err = korvanRefusal(r);
        return false;
    }
    void wait(const std::vector<Pending*>&, int ms) override {
        KVQ_MESSAGE m{};
        // Only the first message is waited for; the loop then handles what else is already queued,
        // so several completions cost one wait.
        if (kvq_get(q_, &m, ms) != 1) return;
        do {
            handle(m);
        } while (kvq_peek(q_, &m, 1) == 1);
    }
    void finish(Pending&) override {}
    void stop() override {
        // Left alive: a verb cancelled at the end may still be posted to it.
    }

private:
    void handle(const KVQ_MESSAGE& m) {
        // A completion message carries the record's address in lparam, so the verb is found
        // without searching a list. With lparam 0 there is no record to mark, and the message is
        // at most noted by number.
        if (m.message == id_ && m.lparam) {
            reinterpret_cast<VerbRecord*>(m.lparam)->done.store(1);
        } else if (note) {
            if (m.message == bind_) note("message KorvanBind");
            else if (m.message == stsn_) note("message KorvanStsn");
            else note("message " + std::to_string(m.message));
        }
    }
    KORVAN_WINDOW q_ = nullptr;
    uint32_t id_ = 0, bind_ = 0, stsn_ = 0;
};

}  // namespace

std::unique_ptr<Notifier> makeNotifier(Entry e) {
    switch (e) {
    case Entry::SliCall: return std::make_unique<SliRoutine>();
    case Entry::Korvan: return std::make_unique<KorvanQueue>();
    default: return std::make_unique<SliEvents>();
    }
}

}  // namespace slitalk
