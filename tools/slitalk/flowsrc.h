// Where the flow picture's RUs come from: dravik's log of what the library
// wrote and its log of what the host sent, with their times and bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "flow.h"

namespace slitalk {

// Every RU of the run between library and host, in time order, each with
// at most `bytes` of its bytes (0 = all) and the request a response answers.
std::vector<FlowRu> collectFlow(size_t bytes);

}  // namespace slitalk
