// Whether an RUI verb's codes say it worked: no error, or only a truncated
// read (the data lost is told to the receive).
#pragma once

#include <korvan/luarec.h>

#include "types.h"

u16 goodReturn(const LUA_VERB_RECORD* vcb);
