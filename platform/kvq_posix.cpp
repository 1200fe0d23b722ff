// Window messages on Linux: the kvq message queues of the public header and
// the three os.h functions over them (the Windows side is RegisterWindowMessageA,
// IsWindow and PostMessageA in os_win32.cpp).
//
// A queue handle is only ever dereferenced after it was found in the table
// of live queues, under the table lock, so a destroyed or made-up handle is
// "not a window" rather than a stray pointer. Each user found there holds a
// reference, so a queue destroyed while another thread waits in kvq_get is
// freed only when that thread leaves.
//
// Only the korvan library links this file; it exports the kvq_* functions.
#include "platform/os.h"

#include <korvan/korvan.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

struct kvq {
    std::mutex m;
    std::condition_variable cv;
    std::deque<KVQ_MESSAGE> messages;
    int fd = -1;                 // eventfd: count 1 while messages is not empty
    bool dead = false;
    int refs = 1;                // the table's reference plus one per user
};

namespace {

constexpr os::u32 kErrInvalidWindow = 1400;    // ERROR_INVALID_WINDOW_HANDLE
constexpr os::u32 kErrInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr os::u32 kFirstMessage = 0xC000;
constexpr os::u32 kLastMessage = 0xFFFF;

std::mutex g_tableLock;
std::unordered_set<kvq*>* g_live;              // created on first use, never freed
std::vector<std::string>* g_names;             // index i has identity 0xC000 + i

// The live queue for a handle with a reference taken, or null.
kvq* acquire(const void* handle) {
    std::lock_guard<std::mutex> g(g_tableLock);
    if (!g_live || !handle) return nullptr;
    auto it = g_live->find(static_cast<kvq*>(const_cast<void*>(handle)));
    if (it == g_live->end()) return nullptr;
    kvq* q = *it;
    std::lock_guard<std::mutex> qg(q->m);
    ++q->refs;
    return q;
}

void release(kvq* q) {
    bool last;
    {
        std::lock_guard<std::mutex> qg(q->m);
        last = --q->refs == 0;
    }
    if (!last) return;
    if (q->fd >= 0) ::close(q->fd);
    delete q;
}

// Keeps the descriptor readable exactly while messages are queued; called
// with q->m held.
void signalFd(kvq* q, bool readable) {
    if (readable) {
        const std::uint64_t one = 1;
        while (::write(q->fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    } else {
        std::uint64_t count;
        while (::read(q->fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
}

// Takes or copies the oldest message; called with q->m held and a message there.
void takeFront(kvq* q, KVQ_MESSAGE* msg, bool remove) {
    if (msg) *msg = q->messages.front();
    if (!remove) return;
    q->messages.pop_front();
    if (q->messages.empty()) signalFd(q, false);
}

std::string lowered(const char* name) {
    std::string s(name);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" {

KORVAN_WINDOW kvq_create(void) {
    auto* q = new (std::nothrow) kvq;
    if (!q) {
        os::setLastError(os::kErrNoMemory);
        return nullptr;
    }
    q->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->fd < 0) {
        os::setLastError(errno == ENOMEM ? os::kErrNoMemory : static_cast<os::u32>(errno));
        delete q;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_tableLock);
    try {
        if (!g_live) g_live = new std::unordered_set<kvq*>;
        g_live->insert(q);
    } catch (const std::bad_alloc&) {
        ::close(q->fd);
        delete q;
        os::setLastError(os::kErrNoMemory);
        return nullptr;
    }
    return q;
}

void kvq_destroy(KORVAN_WINDOW handle) {
    kvq* q = nullptr;
    {
        std::lock_guard<std::mutex> g(g_tableLock);
        if (!g_live || !handle) return;
        auto it = g_live->find(handle);
        if (it == g_live->end()) return;
        q = *it;
        g_live->erase(it);
    }
    {
        std::lock_guard<std::mutex> qg(q->m);
        q->dead = true;
        q->messages.clear();
    }
    q->cv.notify_all();
    release(q);   // the table's reference
}

int kvq_fd(KORVAN_WINDOW handle) {
    kvq* q = acquire(handle);
    if (!q) return -1;
    int fd = q->fd;
    release(q);
    return fd;
}

int kvq_get(KORVAN_WINDOW handle, KVQ_MESSAGE* msg, int timeout_ms) {
    kvq* q = acquire(handle);
    if (!q) return -1;
    int result;
    {
        std::unique_lock<std::mutex> g(q->m);
        auto ready = [q] { return q->dead || !q->messages.empty(); };
        if (timeout_ms < 0)
            q->cv.wait(g, ready);
        else
            q->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), ready);
        if (q->dead) {
            result = -1;
        } else if (q->messages.empty()) {
            result = 0;
        } else {
            takeFront(q, msg, true);
            result = 1;
        }
    }
    release(q);
    return result;
}

int kvq_peek(KORVAN_WINDOW handle, KVQ_MESSAGE* msg, int remove) {
    kvq* q = acquire(handle);
    if (!q) return -1;
    int result = 0;
    {
        std::lock_guard<std::mutex> g(q->m);
        if (q->dead) {
            result = -1;
        } else if (!q->messages.empty()) {
            takeFront(q, msg, remove != 0);
            result = 1;
        }
    }
    release(q);
    return result;
}

uint32_t kvq_message_id(const char* name) {
    if (!name || !*name) return 0;
    std::string key = lowered(name);
    std::lock_guard<std::mutex> g(g_tableLock);
    if (!g_names) return 0;
    for (std::size_t i = 0; i < g_names->size(); ++i)
        if ((*g_names)[i] == key) return kFirstMessage + static_cast<os::u32>(i);
    return 0;
}

}  // extern "C"

namespace os {

// Identities from 0xC000 upward, one per name, names compared case-blind.
u32 registerMessage(const char* name) {
    if (faultPoint()) return 0;
    if (!name || !*name) {
        setLastError(kErrInvalidParameter);
        return 0;
    }
    std::string key = lowered(name);
    std::lock_guard<std::mutex> g(g_tableLock);
    try {
        if (!g_names) g_names = new std::vector<std::string>;
        for (std::size_t i = 0; i < g_names->size(); ++i)
            if ((*g_names)[i] == key) return kFirstMessage + static_cast<u32>(i);
        if (g_names->size() > kLastMessage - kFirstMessage) {
            setLastError(kErrNoMemory);
            return 0;
        }
        g_names->push_back(std::move(key));
    } catch (const std::bad_alloc&) {
        setLastError(kErrNoMemory);
        return 0;
    }
    return kFirstMessage + static_cast<u32>(g_names->size() - 1);
}

bool isWindow(std::uintptr_t hwnd) {
    kvq* q = acquire(reinterpret_cast<const void*>(hwnd));
    if (!q) return false;
    release(q);
    return true;
}

bool postMessage(std::uintptr_t hwnd, u32 msg, std::uintptr_t wparam, std::intptr_t lparam) {
    if (faultPoint()) return false;
    kvq* q = acquire(reinterpret_cast<const void*>(hwnd));
    if (!q) {
        setLastError(kErrInvalidWindow);
        return false;
    }
    bool ok = true;
    {
        std::lock_guard<std::mutex> g(q->m);
        if (q->dead) {
            ok = false;
        } else {
            try {
                q->messages.push_back(KVQ_MESSAGE{msg, wparam, lparam});
                if (q->messages.size() == 1) signalFd(q, true);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        if (!ok) setLastError(q->dead ? kErrInvalidWindow : kErrNoMemory);
    }
    if (ok) q->cv.notify_one();
    release(q);
    return ok;
}

}  // namespace os
