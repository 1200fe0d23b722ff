// The event pipes: every RUI completion, and every verb that waits, goes
// into its session's machine's pipe, to be run by the machine's thread.
#pragma once

#include "types.h"

u16 ipcInput(void* frame);  // 1 written (after bounded retries), 0 lost
