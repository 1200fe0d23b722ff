// Posting a message to an application's window, with a bounded number of
// retries.
#include "posting/window_post.h"

#include <platform/os.h>

#include "trace/trace.h"

static constexpr int kPostAttempts = 5;

u16 postWindowMessage(std::uintptr_t hwnd, u32 msg, std::uintptr_t wparam, std::intptr_t lparam) {
    for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
        // A window that is gone never takes the message: stop at once.
        if (!os::isWindow(hwnd)) {
            SLI_TRACE(TRC_ERROR, "PSTMS", "Window %p is gone, message %X not posted",
                      reinterpret_cast<void*>(hwnd), msg);
            return 0;
        }
        if (os::postMessage(hwnd, msg, wparam, lparam)) return 1;
        const u32 err = os::lastError();
        SLI_TRACE(TRC_ERROR, "PSTMS", "PostMessage Failed, rc = %X", err);
        SLI_LOG(SLI_MSG_SYSTEM, "%d %X", SLI_SYS_POST_MESSAGE, err);
        if (attempt + 1 < kPostAttempts) os::sleepMs(10u << attempt);
    }
    return 0;
}
