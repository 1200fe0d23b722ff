/*
 * Checks MemAlloc and MemFree over the 16-bit size range, including size 0 and a null free, and
 * how an injected failure is reported.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/os.h"
#include "util/mem.h"

namespace {

TEST(Mem, BlocksOfEverySizeAreUsable) {
    for (unsigned size : {0u, 1u, 128u, 65535u}) {
        auto* p = static_cast<unsigned char*>(MemAlloc(static_cast<std::uint16_t>(size)));
        ASSERT_NE(p, nullptr) << size;
        // A zero-size block must be non-null but has no byte to write, and size - 1 would wrap.
        if (size != 0) {
            std::memset(p, 0xA5, size);
            EXPECT_EQ(p[size - 1], 0xA5);
        }
        EXPECT_EQ(MemFree(p), 1);
    }
}

TEST(Mem, FreeOfNullReturnsOne) { EXPECT_EQ(MemFree(nullptr), 1); }

#if defined(KORVAN_FAULT_INJECTION)
TEST(MemFault, ArmedStepFailsWithNoMemory) {
    os::setLastError(0);
    os::faultArm(2, os::kErrBrokenPipe);   // the code armed does not matter: it is out of memory
    // Step 2 is armed, so this allocation passes and the next one fails.
    void* first = MemAlloc(16);
    void* second = MemAlloc(16);
    os::faultDisarm();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(os::lastError(), os::kErrNoMemory);
    MemFree(first);

    void* after = MemAlloc(16);
    EXPECT_NE(after, nullptr);
    MemFree(after);
}
#endif

}  // namespace
