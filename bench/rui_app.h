// The two baselines: applications that drive the same RU traffic as korvan
// straight at the RUI service.
//   Direct  handles every completion inside the completion routine (the
//           floor): the next RU of a chain and the next read are issued
//           there, and the application thread is woken only when its
//           request is done.
//   Piped   hands every completion through one pipe of pointer frames to
//           one reader thread, which does the same work there, as korvan's
//           design does with its state-machine thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <korvan/luarec.h>

#include "bench_common.h"

namespace kb {

enum class RuiMode { Direct, Piped };

struct RuiSession;

// One RUI record and the buffer its RU goes in; the record comes first so
// a completion's address is the slot's.
struct RuiSlot {
    LUA_VERB_RECORD rec;
    RuiSession* session = nullptr;
    int kind = 0;  // see RuiSession::Kind
    // Who finishes a later completion: the issuer once it has looked at
    // lua_flag2 after RUI_CALL, or the completion, whichever comes second.
    // The completion work may re-issue the record, so it must not run while
    // the issuer is still looking at it.
    std::atomic<int> handoff{0};
    Byte buf[4096];
};

struct RuiSession {
    enum Kind { CONTROL = 0, WRITE = 1, READ_NORM = 2, READ_EXP = 3 };

    RuiSession(RuiMode mode, const char* lu);
    ~RuiSession();

    // Session start as a secondary LU answering the host's BIND and SDT.
    bool open();
    // RSHUTD, the CLEAR and UNBIND that follow, then RUI_TERM: the same
    // exchange as korvan's normal close.
    bool close();

    // Sends data as one chain in RUs of ruSize; waits for its last write.
    bool send(const Byte* data, std::size_t len, std::size_t ruSize);
    // Waits for the next whole chain on LU_NORM; its length or -1.
    long receiveChain(int timeoutMs = 20000);
    // send, then the echoed chain.
    bool echo(const Byte* data, std::size_t len, std::size_t ruSize);

    // Where received chains are assembled.
    void setReceiveBuffer(Byte* buf, std::size_t cap);

    std::uint32_t rsid() const { return sid_; }

    // Completion work, on the routine's or the reader's thread.
    void handle(RuiSlot* slot);
    // A later completion of slot has arrived.
    static void completed(RuiSlot* slot);

private:
    void call(RuiSlot& s);
    void fill(RuiSlot& s, std::uint16_t opcode);
    void issueRead(RuiSlot& s, Byte flowBit);
    void issueNextRu();
    bool respondExp(unsigned index);
    bool waitCount(std::atomic<unsigned>& c, unsigned target, int timeoutMs = 20000);
    bool writeExp(const Byte rh[3], const Byte* ru, std::uint16_t len, const Byte* th);

    RuiMode mode_;
    char lu_[9] = {};
    std::uint32_t sid_ = 0;
    AppEvent ev_;
    RuiSlot control_, write_, readNorm_, readExp_;

    std::atomic<unsigned> controlDone_{0}, writesDone_{0}, chains_{0}, expCount_{0};
    std::atomic<bool> ending_{false};

    // Outbound chain, touched by the issuer and then only by completion work.
    const Byte* outPtr_ = nullptr;
    std::size_t outLeft_ = 0, ruSize_ = 256;
    bool outFirst_ = false;

    // Inbound chain on LU_NORM.
    Byte* rxBuf_ = nullptr;
    std::size_t rxCap_ = 0, rxLen_ = 0;
    std::atomic<std::size_t> lastChain_{0};
    unsigned taken_ = 0;  // chains the application has taken

    // Requests the host sent on LU_EXP: message type and TH bytes 4-5.
    struct Exp {
        Byte code, th4, th5;
    };
    Exp exp_[16] = {};
};

// Starts the reader thread of the piped baseline (once per process).
void startPipedReader();

}  // namespace kb
