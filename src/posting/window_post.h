// Posting to an application's window (the Korvan entry point's
// completions, and the BIND and STSN notices).
#pragma once

#include <cstdint>

#include "types.h"

// Posts msg to a window with a bounded number of retries, giving up at once
// when the handle no longer names a window. 1 posted, 0 given up.
u16 postWindowMessage(std::uintptr_t hwnd, u32 msg, std::uintptr_t wparam, std::intptr_t lparam);
