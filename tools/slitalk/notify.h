// How the client learns that a verb left in progress has completed, one
// implementation per entry point and platform: SLI with an event (a Win32
// event, a Linux eventfd), SLI_CALL with a routine, Korvan with a window (a
// message-only window and its message loop, a kvq queue on Linux).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <korvan/korvan.h>

namespace slitalk {

enum class Entry { Sli, SliCall, Korvan };

// The record and its completion flag, kept together so that a completion
// routine or a window message, which carry only the record's address, can
// find the flag.
struct VerbRecord {
    LUA_VERB_RECORD rec;
    std::atomic<int> done;
};
static_assert(offsetof(VerbRecord, rec) == 0, "the record leads");

struct Pending {
    VerbRecord* vr = nullptr;
    uintptr_t event = 0;    // SLI: the event made for this verb
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // KorvanStartup, the window or queue, shared events. False with a reason.
    virtual bool start(std::string& err) = 0;
    // Fills lua_post_handle for the entry point; false with a reason.
    virtual bool prepare(Pending& p, std::string& err) = 0;
    // Hands the record to the entry point; false with a reason when the
    // entry point refused it outright (Korvan's results 10 and 11).
    virtual bool call(Pending& p, std::string& err) = 0;
    // Waits up to ms for any of the verbs to complete and sets their done
    // flags. Other messages seen on the way go to note.
    virtual void wait(const std::vector<Pending*>& verbs, int ms) = 0;
    // The verb is finished with: release what prepare made.
    virtual void finish(Pending& p) = 0;
    virtual void stop() {}

    std::function<void(const std::string&)> note;
};

std::unique_ptr<Notifier> makeNotifier(Entry e);
// Why Korvan refused a record outright, for the message.
inline std::string korvanRefusal(int32_t r) {
    return "Korvan returned " + std::to_string(r) +
           (r == KORVAN_NOT_A_WINDOW ? " (not a window)" : r == KORVAN_NOT_STARTED ? " (not started)" : "");
}
const char* entryName(Entry e);

}  // namespace slitalk
