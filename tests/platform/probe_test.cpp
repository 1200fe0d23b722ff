// Memory probes over pages with known protections.
#include <gtest/gtest.h>

#include <cstdint>
#include <atomic>
#include <cstring>
#include <vector>

#include "os_test_util.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#endif

namespace {

// Five pages: 0 read-write, 1 no access, 2 read-write, 3 read-only,
// 4 not there at all (unmapped / reserved but not committed).
class Pages {
public:
    Pages() {
#if defined(_WIN32)
        SYSTEM_INFO si;
        ::GetSystemInfo(&si);
        page_ = si.dwPageSize;
        base_ = static_cast<unsigned char*>(::VirtualAlloc(nullptr, 5 * page_, MEM_RESERVE, PAGE_NOACCESS));
        if (!base_) return;
        ::VirtualAlloc(base_, 4 * page_, MEM_COMMIT, PAGE_READWRITE);
        fill();
        DWORD old;
        ::VirtualProtect(at(1), page_, PAGE_NOACCESS, &old);
        ::VirtualProtect(at(3), page_, PAGE_READONLY, &old);
#else
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* m = ::mmap(nullptr, 5 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(m);
        fill();
        ::mprotect(at(1), page_, PROT_NONE);
        ::mprotect(at(3), page_, PROT_READ);
        ::munmap(at(4), page_);
#endif
    }
    ~Pages() {
        if (!base_) return;
#if defined(_WIN32)
        ::VirtualFree(base_, 0, MEM_RELEASE);
#else
        ::munmap(base_, 4 * page_);
#endif
    }
    bool ok() const { return base_ != nullptr; }
    std::size_t page() const { return page_; }
    unsigned char* at(std::size_t pageNo, std::size_t offset = 0) const {
        return base_ + pageNo * page_ + offset;
    }
    // Byte i of page n holds a pattern, to show probes leave memory alone.
    static unsigned char pattern(std::size_t n, std::size_t i) {
        return static_cast<unsigned char>(n * 37 + i * 11 + 1);
    }
    bool intact(std::size_t n) const {
        for (std::size_t i = 0; i < page_; ++i)
            if (at(n)[i] != pattern(n, i)) return false;
        return true;
    }

private:
    void fill() {
        for (std::size_t n = 0; n < 4; ++n)
            for (std::size_t i = 0; i < page_; ++i) at(n)[i] = pattern(n, i);
    }
    unsigned char* base_ = nullptr;
    std::size_t page_ = 0;
};

}  // namespace

TEST(Probe, RangesOverKnownPages) {
    Pages pg;
    ASSERT_TRUE(pg.ok());
    const std::size_t P = pg.page();
    struct Case {
        const char* name;
        const void* p;
        std::size_t len;
        bool read;
        bool readWrite;
    } cases[] = {
        {"null", nullptr, 16, false, false},
        {"read-write page", pg.at(0), P, true, true},
        {"one byte at the end of a good page", pg.at(0, P - 1), 1, true, true},
        {"no-access page", pg.at(1, 100), 1, false, false},
        {"good first and last byte, hole between", pg.at(0), 3 * P, false, false},
        {"from read-write into no-access", pg.at(0, P - 4), 8, false, false},
        {"read-only page", pg.at(3, 8), 16, true, false},
        {"read-write into read-only", pg.at(2, P - 8), 16, true, false},
        {"read-only into unmapped", pg.at(3, P - 4), 8, false, false},
        {"unmapped page", pg.at(4), 1, false, false},
        {"range wrapping past the top", reinterpret_cast<const void*>(UINTPTR_MAX - 3), 16, false,
         false},
        {"empty range anywhere", pg.at(4), 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os::probeRead(c.p, c.len), c.read);
        EXPECT_EQ(os::probeReadWrite(c.p, c.len), c.readWrite);
    }
    for (std::size_t n : {0, 2}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(pg.intact(n));
    }
    // The no-access page kept its protection and its contents.
    std::size_t one = 1;
#if defined(_WIN32)
    DWORD old;
    ASSERT_TRUE(::VirtualProtect(pg.at(one), P, PAGE_READONLY, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_NOACCESS));
#else
    ASSERT_EQ(::mprotect(pg.at(one), P, PROT_READ), 0);
#endif
    EXPECT_TRUE(pg.intact(1));
}

TEST(Probe, OrdinaryObjects) {
    static const char kText[] = "read only text";   // in a read-only section
    int local = 5;
    std::vector<unsigned char> heap(3 * 4096 + 17, 0xA5);
    EXPECT_TRUE(os::probeReadWrite(&local, sizeof local));
    EXPECT_TRUE(os::probeReadWrite(heap.data(), heap.size()));
    EXPECT_TRUE(os::probeRead(kText, sizeof kText));
    EXPECT_FALSE(os::probeReadWrite(kText, sizeof kText));
    EXPECT_EQ(local, 5);
    for (unsigned char b : heap) ASSERT_EQ(b, 0xA5);
}

// More threads than the probes have pipes, probing at once: those that find
// every pipe in use take the other way. Every answer is right, and every
// byte stays as it was. (A write probe puts a byte back; each thread's are
// bytes of its own, as two threads never probe one record at once.)
TEST(Probe, ManyThreadsAtOnce) {
    Pages pg;
    ASSERT_TRUE(pg.ok());
    ASSERT_GE(pg.page(), 12u * 128);
    struct Worker {
        const Pages* pg;
        std::size_t first;  // its own 64 bytes of each page
        std::atomic<int>* wrong;
    };
    std::atomic<int> wrong{0};
    Worker workers[12];
    os::Thread* threads[12] = {};
    for (int t = 0; t < 12; ++t) {
        workers[t] = {&pg, static_cast<std::size_t>(t) * 128, &wrong};
        ASSERT_EQ(os::threadCreate(
                      [](void* a) {
                          auto* w = static_cast<Worker*>(a);
                          const Pages& p = *w->pg;
                          for (std::size_t i = 0; i < 2000; ++i) {
                              const std::size_t at = w->first + i % 64;
                              if (!os::probeReadWrite(p.at(0, at), 16)) ++*w->wrong;
                              if (!os::probeRead(p.at(3, at), 16)) ++*w->wrong;
                              if (os::probeReadWrite(p.at(3, at), 16)) ++*w->wrong;
                              if (os::probeRead(p.at(1, at), 1)) ++*w->wrong;
                              if (!os::probeReadWrite(p.at(2, at), 16)) ++*w->wrong;
                          }
                      },
                      &workers[t], 0, &threads[t]),
                  0u);
    }
    for (os::Thread* t : threads) os::threadJoin(t);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(pg.intact(0));
    EXPECT_TRUE(pg.intact(2));
}

#if defined(_WIN32)
TEST(Probe, GuardPageIsRefusedAndStaysAGuard) {
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    void* m = ::VirtualAlloc(nullptr, si.dwPageSize, MEM_COMMIT | MEM_RESERVE,
                             PAGE_READWRITE | PAGE_GUARD);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(os::probeRead(m, 4));
    EXPECT_FALSE(os::probeReadWrite(m, 4));
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_NE(::VirtualQuery(m, &mbi, sizeof mbi), 0u);
    EXPECT_TRUE(mbi.Protect & PAGE_GUARD);
    ::VirtualFree(m, 0, MEM_RELEASE);
}
#endif

#if !defined(_WIN32)
// The probes and thread ids know the process they run in: after a fork the
// child's own memory is probed, not the parent's.
TEST(Probe, ChildOfAForkProbesItsOwnMemory) {
    Pages pg;
    ASSERT_TRUE(pg.ok());
    ASSERT_TRUE(os::probeReadWrite(pg.at(0), 8));  // the ids are known now
    const os::u32 parentTid = os::currentThreadId();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Page 0 is gone in the child only; page 1 becomes usable in the child only.
        ::munmap(pg.at(0), pg.page());
        ::mprotect(pg.at(1), pg.page(), PROT_READ | PROT_WRITE);
        int fails = 0;
        if (os::probeReadWrite(pg.at(0), 8)) fails |= 1;
        if (!os::probeReadWrite(pg.at(1), 8)) fails |= 2;
        if (os::currentThreadId() != static_cast<os::u32>(::getpid())) fails |= 4;
        ::_exit(fails);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a page unmapped in the child passed, 2: a page made usable in "
                                         "the child failed, 4: the child kept the parent's thread id";
    EXPECT_TRUE(pg.intact(0));
    EXPECT_EQ(os::currentThreadId(), parentTid);
}

// A fork while another thread probes: the child and the parent each probe
// their own memory through pipes of their own, so neither reads back a byte
// of the other's onto its own.
TEST(Probe, ChildAndParentProbeAtOnce) {
    Pages pg;
    ASSERT_TRUE(pg.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> parentRounds{0};
    std::thread parent([&] {
        while (!stop.load()) {
            for (std::size_t i = 0; i < 64; ++i) (void)os::probeReadWrite(pg.at(0, i * 61), 1);
            ++parentRounds;
        }
    });
    while (parentRounds.load() < 10) std::this_thread::yield();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child's page 2 gets a pattern of its own, which the probes must keep.
        for (std::size_t i = 0; i < pg.page(); ++i) *pg.at(2, i) = static_cast<unsigned char>(0xC3 ^ i);
        for (int round = 0; round < 20000; ++round)
            for (std::size_t i = 0; i < 8; ++i) (void)os::probeReadWrite(pg.at(2, i * 509), 1);
        for (std::size_t i = 0; i < pg.page(); ++i)
            if (*pg.at(2, i) != static_cast<unsigned char>(0xC3 ^ i)) ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    stop = true;
    parent.join();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a byte of the child's page changed under its probes";
    EXPECT_TRUE(pg.intact(0));
}
#endif
