// Helpers shared by the platform tests.
#pragma once

#include "platform/os.h"

#include <utility>

namespace kvtest {

// Runs a callable on an os thread; join() waits for it.
template <class F>
class Runner {
public:
    explicit Runner(F f, std::size_t stack = 0) : f_(std::move(f)) {
        ok_ = os::threadCreate(&Runner::entry, this, stack, &t_) == 0;
    }
    ~Runner() { join(); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    bool started() const { return ok_; }
    void join() {
        if (t_) os::threadJoin(t_);
        t_ = nullptr;
    }

private:
    static void entry(void* self) { static_cast<Runner*>(self)->f_(); }
    F f_;
    os::Thread* t_ = nullptr;
    bool ok_ = false;
};

// An event closed at the end of the scope.
struct EventHolder {
    os::Event* ev;
    explicit EventHolder(bool manual = false, bool set = false) : ev(os::eventCreate(manual, set)) {}
    ~EventHolder() { os::eventClose(ev); }
    EventHolder(const EventHolder&) = delete;
    EventHolder& operator=(const EventHolder&) = delete;
    operator os::Event*() const { return ev; }
};

constexpr os::u32 kLong = 10000;   // ms: "it will happen", far beyond any normal delay
constexpr os::u32 kShort = 50;     // ms: "it has not happened", for waits expected to time out

}  // namespace kvtest
