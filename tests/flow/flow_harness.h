// Scenario harness for the data-flow tests: an application that opens one
// LU session through SLI_CALL, with dravik playing the host. Verbs complete
// through a routine that records them; nothing here sleeps, every wait is
// on an event with a timeout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <korvan/korvan.h>
#include <korvan/luarec.h>

#include "dravik/host.h"
#include "dravik/host.hpp"
#include "platform/os.h"

namespace flow {

using Byte = unsigned char;
using Bytes = std::vector<Byte>;

constexpr uint32_t kWait = 15000;  // ms; generous for Wine and the sanitizers

// One application verb and the buffer it points at; never moves.
struct Verb {
    LUA_VERB_RECORD rec{};
    Byte buffer[2048]{};
    LUA_COMMON& c() { return rec.common; }
    uint16_t prim() const { return rec.common.lua_prim_rc; }
    uint32_t sec() const { return rec.common.lua_sec_rc; }
    Bytes data() const { return Bytes(rec.common.lua_data_ptr, rec.common.lua_data_ptr + rec.common.lua_data_length); }
};

// A write the host saw, with its RU.
struct Wire {
    DRAVIK_WRITE w{};
    Bytes ru;
};

// Whether a verb the entry point just returned went in progress. The one
// read of a record made while the library may be completing it.
bool returnedInProgress(const LUA_VERB_RECORD* vcb);

// Completion routine calls, counted per record.
void LUA_ENTRY onComplete(LUA_VERB_RECORD* vcb);
int completions(const LUA_VERB_RECORD* vcb);
// Waits until the record has been signalled n times in all.
bool waitCompleted(const LUA_VERB_RECORD* vcb, int n = 1, uint32_t timeoutMs = kWait);
// Makes the completion routine of one record wait, on the thread that calls
// it, until releaseBlocked: keeps the state-machine thread busy so that
// completions pile up in the event pipe.
void blockCompletionOf(const LUA_VERB_RECORD* vcb);
bool waitBlocked(uint32_t timeoutMs = kWait);  // the routine has been entered
void releaseBlocked();

class Session : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host description applied before the session starts (dravik's host
    // file language); "echo off" by default so the host sends only what a
    // test asks for.
    virtual std::string hostText() const { return "echo off\n"; }

    // Opens the session (init type 3 by default) and waits for the OPEN.
    void open(Byte initType = LUA_INIT_TYPE_PRIM);
    // The same, but returns the OPEN without waiting.
    Verb& startOpen(Byte initType);

    Verb& make(uint16_t opcode);
    // Issues a verb through SLI_CALL; true when it completed in the call.
    bool issue(Verb& v);
    // Issues and waits for the verb's completion, wherever it happens.
    void run(Verb& v);
    // Waits for an issued verb that went in progress.
    void await(Verb& v, uint32_t timeoutMs = kWait);

    Verb& send(Byte type, const Bytes& data, Byte flag1 = 0, const Byte rh[3] = nullptr);
    Verb& receive(Byte flows, uint16_t max, Byte extraFlag1 = 0);
    Verb& bid();
    Verb& purge(Verb& target);

    // Returns once the library has handled every completion dravik has
    // delivered so far: waits for dravik to be idle, then sends one byte of
    // SSCP data, whose completion comes through the event pipe behind them.
    void settle();

    // The host sends one RU on a flow.
    void hostSend(int flow, const Byte rh[3], const Bytes& ru);
    void hostData(const Bytes& ru, int flow = LU_NORM);  // a whole message, BCI ECI
    void hostSc(const Bytes& ru);                         // SC request on LU_EXP
    // The next write of the session from the mark on that matches, or fails.
    Wire nextWrite(int flow, int response, int code = DRAVIK_ANY, uint32_t timeoutMs = kWait);
    // Whether such a write arrives within a short time (for "nothing was sent").
    bool writeArrives(int flow, int response, int code, uint32_t timeoutMs);
    // Moves the mark past every write logged so far.
    void markWrites() { from_ = dravik_write_count(); }
    std::vector<Wire> writesSinceMark();

    // Completion rules of dravik for this session.
    void rule(uint16_t opcode, Byte flows, Byte mode, uint32_t count = 1, uint16_t prim = 0, uint32_t sec = 0);

    // Exit routines the next open names: (LUA_EXT_BIND or LUA_EXT_STSN, routine).
    std::vector<std::pair<Byte, std::string>> exits_;

    std::string lu_;
    uint32_t sid_ = 0;   // the library's session id
    uint32_t rsid_ = 0;  // dravik's session id
    uint32_t from_ = 0;  // first write index tests look at
    std::deque<std::unique_ptr<Verb>> verbs_;
    bool closed_ = false;
    // Set by a test that makes the library break a strict-host rule on purpose.
    bool violationsExpected_ = false;
};

// Every trace line the library writes, captured while it lives.
class FullTrace {
public:
    FullTrace();
    ~FullTrace();
    FullTrace(const FullTrace&) = delete;
    FullTrace& operator=(const FullTrace&) = delete;
    // Lines with this tag and text, so far.
    static int count(const std::string& tag, const std::string& text);
    // Waits until there are at least n of them.
    static bool waitFor(const std::string& tag, const std::string& text, int n = 1, uint32_t timeoutMs = kWait);
    // Passes of the input machine through the state that waits for the
    // library's response on a flow.
    static int rspPendingPasses(int flow) {
        return count("iRspP", "In inputRspPending, flow " + std::to_string(flow));
    }
};

Bytes pattern(std::size_t n, Byte seed = 1);
// A BIND for the session with the given RU size bytes (10: the library's
// sends, 11: the host's).
Bytes bindImage(Byte sendRu, Byte recvRu);

}  // namespace flow
