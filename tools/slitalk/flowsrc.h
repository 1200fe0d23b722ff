// Where the flow picture's RUs come from: dravik's log of what the library
// wrote, and what the host sent (see collectHostSends).
#pragma once

#include <vector>

#include "flow.h"

namespace slitalk {

// Every RU of the run between library and host, in time order.
std::vector<FlowRu> collectFlow();

}  // namespace slitalk
