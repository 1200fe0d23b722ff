#include "flow_harness.h"

#include <cstdio>
#include <map>

#include <peltrane/peltrane_capture.h>

#if defined(__SANITIZE_THREAD__)
// Reads that the record contracts leave unordered with a completion on
// another thread, and only these: the issuer of an RUI verb looking at
// lua_flag2 / lua_prim_rc right after RUI_CALL returns (the issue layer, and
// the output state machine's check of a write it has just issued), and this
// application looking at lua_flag2 right after its entry point returns.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:handOff\n"
           "race:issueRuiWrite\n"
           "race:issueRuiUserInit\n"
           "race_top:writeInProgress\n"
           "race_top:returnedInProgress\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "history_size=7";
}
#endif

namespace flow {

namespace {

struct Signals {
    os::CritSec* lock = os::critCreate();
    os::Event* changed = os::eventCreate(false, false);
    std::map<const LUA_VERB_RECORD*, int> count;
    const LUA_VERB_RECORD* blockTarget = nullptr;
    os::Event* blockEntered = os::eventCreate(true, false);
    os::Event* blockRelease = os::eventCreate(true, false);
};
Signals& signals() {
    static Signals* s = new Signals;  // outlives every session thread
    return *s;
}

unsigned g_luCounter = 0;

}  // namespace

void LUA_ENTRY onComplete(LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    os::critEnter(s.lock);
    const bool block = vcb == s.blockTarget;
    os::critLeave(s.lock);
    if (block) {
        os::eventSet(s.blockEntered);
        os::eventWait(s.blockRelease, kWait);
    }
    os::critEnter(s.lock);
    ++s.count[vcb];
    os::critLeave(s.lock);
    os::eventSet(s.changed);
}

void blockCompletionOf(const LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    os::eventReset(s.blockEntered);
    os::eventReset(s.blockRelease);
    os::critEnter(s.lock);
    s.blockTarget = vcb;
    os::critLeave(s.lock);
}

bool waitBlocked(uint32_t timeoutMs) { return os::eventWait(signals().blockEntered, timeoutMs) == os::Wait::Signalled; }

void releaseBlocked() {
    Signals& s = signals();
    os::critEnter(s.lock);
    s.blockTarget = nullptr;
    os::critLeave(s.lock);
    os::eventSet(s.blockRelease);
}

int completions(const LUA_VERB_RECORD* vcb) {
    Signals& s = signals();
    os::critEnter(s.lock);
    auto it = s.count.find(vcb);
    const int n = it == s.count.end() ? 0 : it->second;
    os::critLeave(s.lock);
    return n;
}

bool waitCompleted(const LUA_VERB_RECORD* vcb, int n, uint32_t timeoutMs) {
    const uint64_t end = os::monotonicMs() + timeoutMs;
    for (;;) {
        if (completions(vcb) >= n) return true;
        const uint64_t now = os::monotonicMs();
        if (now >= end) return false;
        os::eventWait(signals().changed, static_cast<uint32_t>(end - now));
    }
}

// Every trace line is captured, quietly, from before the first session to
// the end of the program: the trace control is read by the library's threads
// without a lock, so it is set once, while none of them runs.
class TraceEverything : public ::testing::Environment {
public:
    void SetUp() override {
        peltrane_set_control(-1, -1, 1);
        peltrane_capture_start(0);
    }
    // Left running: once stopped, the lines of the library's last thread
    // would go to the output.
};
const ::testing::Environment* const g_traceEverything = ::testing::AddGlobalTestEnvironment(new TraceEverything);

FullTrace::FullTrace() { peltrane_capture_start(0); }

FullTrace::~FullTrace() = default;

int FullTrace::count(const std::string& tag, const std::string& text) {
    int n = 0;
    for (const auto& e : peltrane_test::captured(PELTRANE_KIND_TRACE))
        if (e.tag == tag && e.text == text) ++n;
    return n;
}

bool FullTrace::waitFor(const std::string& tag, const std::string& text, int n, uint32_t timeoutMs) {
    // The trace service has no event to wait on: look every few ms.
    const uint64_t end = os::monotonicMs() + timeoutMs;
    for (;;) {
        if (count(tag, text) >= n) return true;
        if (os::monotonicMs() >= end) return false;
        os::sleepMs(2);
    }
}

Bytes bindImage(Byte sendRu, Byte recvRu) {
    // Full duplex, no brackets, both sides chaining with definite or
    // exception responses: the standard host's BIND.
    Bytes b = {0x31, 0x01, 0x03, 0x03, 0xB1, 0xB0, 0x00, 0x00, 0x00, 0x00, sendRu, recvRu, 0x00, 0x00,
               0x02, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return b;
}

Bytes pattern(std::size_t n, Byte seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(seed + i * 7 + i / 251);
    return b;
}

void Session::SetUp() {
    {
        Signals& s = signals();
        os::critEnter(s.lock);
        s.count.clear();
        os::critLeave(s.lock);
    }
    dravik_reset();
    int line = 0;
    ASSERT_EQ(dravik_host_load_text(hostText().c_str(), &line), DRAVIK_OK) << "host text line " << line;
    char name[16];
    std::snprintf(name, sizeof name, "FLW%05u", ++g_luCounter);
    lu_ = name;
}

void Session::TearDown() {
    releaseBlocked();
    dravik_clear_completions();
    dravik_release_all(0);
    if (sid_ != 0 && !closed_) {
        Verb& v = make(SLI_CLOSE);
        v.c().lua_flag1 = LUA_FLAG1_CLOSE_ABEND;
        if (!issue(v)) {
            EXPECT_TRUE(waitCompleted(&v.rec)) << "abnormal close did not complete";
        }
        if (rsid_ != 0) {
            EXPECT_EQ(dravik_wait_session_end(rsid_, kWait), DRAVIK_OK);
        }
    }
    // The library may still be ending the session (records of this test in
    // hand): KorvanCleanup returns once it has no session left.
    KorvanCleanup();
    dravik_wait_idle(kWait);
    // The strict host found nothing wrong in what the library wrote, unless
    // the test broke a rule on purpose.
    if (!violationsExpected_) {
            EXPECT_EQ(dravik_violation_count(), 0u) << dravik::violations();
        }
}

Verb& Session::make(uint16_t opcode) {
    verbs_.push_back(std::make_unique<Verb>());
    Verb& v = *verbs_.back();
    LUA_COMMON& c = v.c();
    c.lua_verb = LUA_VERB;
    c.lua_opcode = opcode;
    c.lua_sid = sid_;
    std::memset(c.lua_luname, ' ', sizeof c.lua_luname);
    std::memcpy(c.lua_luname, lu_.data(), lu_.size() < 8 ? lu_.size() : 8);
    c.lua_post_handle = reinterpret_cast<std::uintptr_t>(&onComplete);
    switch (opcode) {
    case SLI_OPEN: c.lua_verb_length = LUA_OPEN_MIN_LENGTH + 4; break;
    case SLI_SEND: c.lua_verb_length = LUA_SEND_LENGTH; break;
    case SLI_BID: c.lua_verb_length = LUA_BID_LENGTH; break;
    default: c.lua_verb_length = LUA_COMMON_LENGTH; break;
    }
    return v;
}

// The in-progress bit, not the primary code: a verb that went in progress
// may already carry its final codes when its entry point returns, and its
// routine is still to be called.
bool returnedInProgress(const LUA_VERB_RECORD* vcb) { return (vcb->common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0; }

bool Session::issue(Verb& v) {
    SLI_CALL(&v.rec);
    return !returnedInProgress(&v.rec);
}

void Session::await(Verb& v, uint32_t timeoutMs) {
    ASSERT_TRUE(waitCompleted(&v.rec, 1, timeoutMs)) << "verb " << v.c().lua_opcode << " never completed";
}

void Session::run(Verb& v) {
    if (!issue(v)) await(v);
}

Verb& Session::startOpen(Byte initType) {
    Verb& v = make(SLI_OPEN);
    v.c().lua_sid = 0;
    v.rec.specific.open.lua_init_type = initType;
    if (!exits_.empty()) {
        v.c().lua_verb_length = LUA_OPEN_MAX_LENGTH;
        v.c().lua_extension_list_offset = LUA_OPEN_EXTENSION_OFFSET;
        Byte* at = v.rec.specific.open.lua_open_extension;
        for (const auto& e : exits_) {
            LUA_EXTENSION_ENTRY x{};
            x.lua_ext_type = e.first;
            std::snprintf(x.lua_ext_dll_name, sizeof x.lua_ext_dll_name, "flowexit");
            std::snprintf(x.lua_ext_routine_name, sizeof x.lua_ext_routine_name, "%s", e.second.c_str());
            std::memcpy(at, &x, LUA_EXT_ENTRY_LENGTH);
            at += LUA_EXT_ENTRY_LENGTH;
        }
        *at = LUA_EXT_END;
    }
    issue(v);
    return v;
}

void Session::open(Byte initType) {
    Verb& v = startOpen(initType);
    if (returnedInProgress(&v.rec)) await(v);
    ASSERT_EQ(v.prim(), LUA_OK) << std::hex << v.sec();
    sid_ = v.c().lua_sid;
    rsid_ = dravik_find_session(lu_.c_str());
    ASSERT_NE(rsid_, 0u);
    // Let the last start-up exchange settle before the test begins.
    settle();
    markWrites();
}

Verb& Session::send(Byte type, const Bytes& data, Byte flag1, const Byte rh[3]) {
    Verb& v = make(SLI_SEND);
    LUA_COMMON& c = v.c();
    c.lua_message_type = type;
    c.lua_flag1 = flag1;
    if (rh) std::memcpy(c.lua_rh, rh, 3);
    if (!data.empty()) std::memcpy(v.buffer, data.data(), data.size());
    c.lua_data_ptr = v.buffer;
    c.lua_data_length = static_cast<uint16_t>(data.size());
    return v;
}

Verb& Session::receive(Byte flows, uint16_t max, Byte extraFlag1) {
    Verb& v = make(SLI_RECEIVE);
    v.c().lua_flag1 = static_cast<Byte>(flows | extraFlag1);
    v.c().lua_max_length = max;
    v.c().lua_data_ptr = v.buffer;
    return v;
}

Verb& Session::bid() { return make(SLI_BID); }

Verb& Session::purge(Verb& target) {
    Verb& v = make(SLI_PURGE);
    v.c().lua_data_ptr = reinterpret_cast<unsigned char*>(&target.rec);
    return v;
}

void Session::settle() {
    ASSERT_EQ(dravik_wait_idle(kWait), DRAVIK_OK);
    Verb& v = send(LUA_MESSAGE_TYPE_SSCP_DATA, {0x00});
    run(v);
    ASSERT_EQ(v.prim(), LUA_OK) << "settling send failed";
}

void Session::hostSend(int flow, const Byte rh[3], const Bytes& ru) {
    ASSERT_EQ(dravik_send(rsid_, flow, nullptr, rh, ru.data(), static_cast<uint32_t>(ru.size())), DRAVIK_OK);
}

void Session::hostSc(const Bytes& ru) {
    const Byte rh[3] = {LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
    hostSend(LU_EXP, rh, ru);
}

void Session::hostData(const Bytes& ru, int flow) {
    const Byte rh[3] = {LUA_RH0_BCI | LUA_RH0_ECI, 0, 0};
    hostSend(flow, rh, ru);
}

Wire Session::nextWrite(int flow, int response, int code, uint32_t timeoutMs) {
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.sid = rsid_;
    m.flow = flow;
    m.response = response;
    m.code = code;
    Wire out;
    const int idx = dravik_wait_write(&m, from_, timeoutMs, &out.w);
    EXPECT_GE(idx, 0) << "no write on flow " << flow << " response " << response << " code " << code;
    if (idx < 0) return out;
    from_ = static_cast<uint32_t>(idx) + 1;
    out.ru.resize(out.w.length);
    if (out.w.length) dravik_write_data(static_cast<uint32_t>(idx), out.ru.data(), out.w.length);
    return out;
}

bool Session::writeArrives(int flow, int response, int code, uint32_t timeoutMs) {
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.sid = rsid_;
    m.flow = flow;
    m.response = response;
    m.code = code;
    return dravik_wait_write(&m, from_, timeoutMs, nullptr) >= 0;
}

std::vector<Wire> Session::writesSinceMark() {
    std::vector<Wire> out;
    const uint32_t n = dravik_write_count();
    for (uint32_t i = from_; i < n; ++i) {
        Wire x;
        if (dravik_get_write(i, &x.w) != DRAVIK_OK || x.w.sid != rsid_) continue;
        x.ru.resize(x.w.length);
        if (x.w.length) dravik_write_data(i, x.ru.data(), x.w.length);
        out.push_back(std::move(x));
    }
    return out;
}

void Session::rule(uint16_t opcode, Byte flows, Byte mode, uint32_t count, uint16_t prim, uint32_t sec) {
    DRAVIK_RULE r{};
    r.opcode = opcode;
    r.flows = flows;
    r.mode = mode;
    r.sid = rsid_;
    r.prim = prim;
    r.sec = sec;
    r.count = count;
    ASSERT_EQ(dravik_set_completion(&r), DRAVIK_OK);
}

}  // namespace flow
