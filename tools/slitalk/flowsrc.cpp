#include "flowsrc.h"

#include <algorithm>
#include <cstdio>

#include <dravik/host.h>

namespace slitalk {

namespace {

constexpr size_t kHead = 32;  // bytes kept to name an RU and decode a BIND

// One logged RU: its record, its time and its bytes (as many as are shown,
// and at least the head).
FlowRu fromLog(const DRAVIK_WRITE& w, bool fromHost, uint32_t index, size_t bytes) {
    FlowRu ru;
    ru.fromHost = fromHost;
    ru.flow = w.flow;
    for (int i = 0; i < 6; ++i) ru.th[i] = w.th[i];
    for (int i = 0; i < 3; ++i) ru.rh[i] = w.rh[i];
    ru.code = w.code;
    ru.length = w.length;
    ru.sense = w.sense;
    uint64_t t = 0;
    if (dravik_log_time(fromHost ? 1 : 0, index, &t) == DRAVIK_OK) ru.timeUs = t;
    const size_t shown = bytes == 0 ? w.length : std::min<size_t>(w.length, bytes);
    Bytes all(std::max(shown, std::min<size_t>(w.length, kHead)));
    int n = all.empty() ? 0
            : fromHost  ? dravik_host_send_data(index, all.data(), static_cast<uint32_t>(all.size()))
                        : dravik_write_data(index, all.data(), static_cast<uint32_t>(all.size()));
    if (n < 0) n = 0;
    all.resize(std::min<size_t>(all.size(), static_cast<size_t>(n)));
    // A library write the host found against the SNA rules: which rule.
    if (!fromHost && w.violation) {
        const int vi = dravik_write_violation(index);
        DRAVIK_VIOLATION v{};
        if (vi >= 0 && dravik_get_violation(static_cast<uint32_t>(vi), &v) == DRAVIK_OK) {
            const char* rule = dravik_rule_name(v.rule);
            char text[96];
            std::snprintf(text, sizeof text, "%s, sense %04X %04X", rule ? rule : "a strict rule",
                          static_cast<unsigned>(v.sense >> 16), static_cast<unsigned>(v.sense & 0xFFFF));
            ru.violation = text;
        } else {
            ru.violation = "a strict rule";
        }
    }
    ru.head.assign(all.begin(), all.begin() + static_cast<long>(std::min(all.size(), kHead)));
    ru.data.assign(all.begin(), all.begin() + static_cast<long>(std::min(all.size(), shown)));
    return ru;
}

// Both logs merge on one clock: the library's write i sits at 2i+1, a host
// send made after k writes at 2k, so it comes before write k.
struct Timed {
    uint64_t order;
    FlowRu ru;
};

}  // namespace

std::vector<FlowRu> collectFlow(size_t bytes) {
    dravik_wait_idle(2000);
    std::vector<Timed> all;
    uint32_t n = dravik_write_count();
    for (uint32_t i = 0; i < n; ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_write(i, &w) != DRAVIK_OK) continue;
        all.push_back({2ull * w.index + 1, fromLog(w, false, i, bytes)});
    }
    // What the host sent: records like DRAVIK_WRITE whose index is the number
    // of library writes logged before the send.
    uint32_t h = dravik_host_send_count();
    for (uint32_t i = 0; i < h; ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_host_send(i, &w) != DRAVIK_OK) continue;
        all.push_back({2ull * w.index, fromLog(w, true, i, bytes)});
    }
    std::stable_sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) { return a.order < b.order; });
    std::vector<FlowRu> out;
    for (Timed& t : all) out.push_back(std::move(t.ru));
    nameAnswers(out);
    return out;
}

}  // namespace slitalk
