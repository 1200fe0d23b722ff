/*
 * Runs one LU session over the RUI verb interface: it opens the session, sends and receives
 * chains, answers expedited requests and closes. Every verb travels in one of four slots, and its
 * completion arrives on return from the call, in a host routine, or through a process-wide pipe
 * and reader thread. All three routes end in handle(), which raises a counter and sets an event,
 * while the calling thread sleeps in waitCount(). open() must succeed first, because it obtains
 * the session id and posts the two reads that keep reposting themselves.
 */
#include "rui_app.h"

#include <cstdio>
#include <cstring>

#include <dravik/host.h>
#include <platform/os.h>
#include <platform/rui.h>

namespace kb {

namespace {

os::Pipe* g_pipe = nullptr;

// RUI completion routines return 0.
int LUA_ENTRY onDirect(LUA_VERB_RECORD* r) {
    // The host hands back only the record's address, so the cast needs the record to sit at the
    // very start of RuiSlot.
    RuiSession::completed(reinterpret_cast<RuiSlot*>(r));
    return 0;
}

int LUA_ENTRY onPiped(LUA_VERB_RECORD* r) {
    if (os::pipeWrite(g_pipe, r) != 0) std::fprintf(stderr, "bench: pipe write failed\n");
    return 0;
}

void readerMain(void*) {
    for (;;) {
        void* frame = nullptr;
        if (os::pipeRead(g_pipe, &frame) != 0) return;
        RuiSession::completed(static_cast<RuiSlot*>(frame));
    }
}

// Both sides swap their own state into the slot's handoff, and whichever comes second runs
// handle(), so each pending completion is handled once.
enum : int { kIssued = 0, kArrived = 1, kLooked = 2 };

// A positive response to the host's SC requests (all asking for a definite
// response): SC with FI as the request, its own chain, DR1I, the request code.
constexpr Byte kRspRh[3] = {LUA_RH0_RRI | LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};

}  // namespace

void startPipedReader() {
    if (g_pipe) return;
    if (os::pipeCreate(&g_pipe) != 0) {
        std::fprintf(stderr, "bench: no pipe\n");
        std::abort();
    }
    os::Thread* t = nullptr;
    if (os::threadCreate(readerMain, nullptr, 0, &t) != 0) std::abort();
    os::threadDetach(t);
}

RuiSession::RuiSession(RuiMode mode, const char* lu) : mode_(mode) {
    std::snprintf(lu_, sizeof lu_, "%s", lu);
    // The slots point back at this object, so it must stay at one address while verbs are
    // outstanding.
    for (RuiSlot* s : {&control_, &write_, &readNorm_, &readExp_}) s->session = this;
    control_.kind = CONTROL;
    write_.kind = WRITE;
    readNorm_.kind = READ_NORM;
    readExp_.kind = READ_EXP;
    if (mode == RuiMode::Piped) startPipedReader();
}

RuiSession::~RuiSession() = default;

void RuiSession::setReceiveBuffer(Byte* buf, std::size_t cap) {
    rxBuf_ = buf;
    rxCap_ = cap;
}

void RuiSession::fill(RuiSlot& s, std::uint16_t opcode) {
    // Only the record is cleared; the slot's kind, session pointer, handoff and buffer survive
    // reuse.
    std::memset(&s.rec, 0, sizeof s.rec);
    LUA_COMMON& c = s.rec.common;
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = LUA_RUI_LENGTH;
    c.lua_opcode = opcode;
    c.lua_sid = sid_;
    setName(c, lu_);
    c.lua_post_handle = reinterpret_cast<std::uintptr_t>(mode_ == RuiMode::Direct ? &onDirect : &onPiped);
}

// The RUI contract: a verb with the in-progress bit clear on return is
// complete now and no routine will be called for it.
// A completion may arrive before RUI_CALL has returned; its work then
// waits for the issuer's look (see RuiSlot::handoff).
void RuiSession::call(RuiSlot& s) {
    // This must precede RUI_CALL, or it could wipe out a kArrived left by an early completion.
    // Until the exchange below, no completion can run handle() and refill the record, so the flag
    // test reads this verb's result.
    s.handoff.store(kIssued, std::memory_order_relaxed);
    RUI_CALL(&s.rec);
    if (!(s.rec.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS)) {
        handle(&s);
        return;
    }
    if (s.handoff.exchange(kLooked, std::memory_order_acq_rel) == kArrived) handle(&s);
}

void RuiSession::completed(RuiSlot* slot) {
    if (slot->handoff.exchange(kArrived, std::memory_order_acq_rel) == kLooked) slot->session->handle(slot);
}

void RuiSession::issueRead(RuiSlot& s, Byte flowBit) {
    fill(s, RUI_READ);
    s.rec.common.lua_flag1 = flowBit;
    s.rec.common.lua_data_ptr = s.buf;
    s.rec.common.lua_max_length = sizeof s.buf;
    call(s);
}

void RuiSession::issueNextRu() {
    // With 2500 bytes and a ruSize of 1000, the units are 1000 (BCI), 1000 (neither flag) and 500
    // (ECI). Data that fits one unit carries both flags, as does an empty send. ruSize must be
    // nonzero and fit the 16-bit length field.
    const std::size_t n = outLeft_ < ruSize_ ? outLeft_ : ruSize_;
    fill(write_, RUI_WRITE);
    LUA_COMMON& c = write_.rec.common;
    c.lua_flag1 = LUA_FLOW_LU_NORM;
    c.lua_rh[0] = static_cast<Byte>((outFirst_ ? LUA_RH0_BCI : 0) | (n == outLeft_ ? LUA_RH0_ECI : 0));
    c.lua_data_ptr = const_cast<Byte*>(outPtr_);
    c.lua_data_length = static_cast<std::uint16_t>(n);
    // The position moves on before the call, because the completion may run handle() and read
    // outLeft_ before call() returns.
    outFirst_ = false;
    outPtr_ += n;
    outLeft_ -= n;
    call(write_);
}

void RuiSession::handle(RuiSlot* slot) {
    LUA_COMMON& c = slot->rec.common;
    switch (slot->kind) {
    case CONTROL:
        controlDone_.fetch_add(1, std::memory_order_release);
        ev_.set();
        break;
    case WRITE:
        // The chain continues from its own completions, so writesDone_ rises once per chain, or
        // early if a unit fails.
        if (c.lua_prim_rc == LUA_OK && outLeft_ > 0) {
            issueNextRu();
            break;
        }
        writesDone_.fetch_add(1, std::memory_order_release);
        ev_.set();
        break;
    case READ_NORM:
        if (c.lua_prim_rc != LUA_OK) break;  // purged or ended
        {
            // Without a buffer of the application's, only the length counts.
            std::size_t n = c.lua_data_length;
            if (rxBuf_) {
                // With a capacity of 4096 and 4000 bytes held, a 500-byte unit is cut to 96, and
                // the chain's reported length is then the cut one.
                if (n > rxCap_ - rxLen_) n = rxCap_ - rxLen_;
                std::memcpy(rxBuf_ + rxLen_, slot->buf, n);
            }
            rxLen_ += n;
        }
        if (c.lua_rh[0] & LUA_RH0_ECI) {
            // The length is stored before the release increment of chains_, so a waiter that sees
            // the new count also sees the length.
            lastChain_.store(rxLen_, std::memory_order_relaxed);
            rxLen_ = 0;
            chains_.fetch_add(1, std::memory_order_release);
            ev_.set();
        }
        // Reposted only after the copy, since the next read reuses the same slot buffer.
        issueRead(readNorm_, LUA_FLOW_LU_NORM);
        break;
    case READ_EXP: {
        if (c.lua_prim_rc != LUA_OK) break;
        unsigned n = expCount_.load(std::memory_order_relaxed);
        // The entry is filled before the count is released. Counts run on without wrapping to the
        // ring, so entry 18 lands in place 2, over entry 2.
        exp_[n % 16] = Exp{c.lua_message_type, c.lua_th[4], c.lua_th[5]};
        expCount_.fetch_add(1, std::memory_order_release);
        ev_.set();
        if (!ending_.load(std::memory_order_relaxed)) issueRead(readExp_, LUA_FLOW_LU_EXP);
        break;
    }
    }
}

bool RuiSession::waitCount(std::atomic<unsigned>& c, unsigned target, int timeoutMs) {
    // The counter decides, not the event, so a wakeup meant for another counter just loops. The
    // timeout applies to each wait, not to the total.
    while (c.load(std::memory_order_acquire) < target)
        if (!ev_.wait(timeoutMs)) return false;
    return true;
}

bool RuiSession::writeExp(const Byte rh[3], const Byte* ru, std::uint16_t len, const Byte* th) {
    fill(write_, RUI_WRITE);
    LUA_COMMON& c = write_.rec.common;
    c.lua_flag1 = LUA_FLOW_LU_EXP;
    std::memcpy(c.lua_rh, rh, 3);
    if (th) std::memcpy(c.lua_th, th, 6);
    if (len) std::memcpy(write_.buf, ru, len);
    c.lua_data_ptr = write_.buf;
    c.lua_data_length = len;
    // A chain that failed midway leaves bytes here, and handle() would then take this write's
    // completion as a cue to send more of it.
    outLeft_ = 0;
    // Read before the call, because the write may complete inside it.
    unsigned before = writesDone_.load(std::memory_order_acquire);
    call(write_);
    return waitCount(writesDone_, before + 1) && write_.rec.common.lua_prim_rc == LUA_OK;
}

bool RuiSession::respondExp(unsigned index) {
    const Exp& e = exp_[index % 16];
    // Bytes 4 and 5 of the request's header are echoed so the host can pair the response with its
    // request.
    Byte th[6] = {0, 0, 0, 0, e.th4, e.th5};
    const Byte code = e.code;
    return writeExp(kRspRh, &code, 1, th);
}

bool RuiSession::open() {
    ending_ = false;
    sid_ = 0;
    fill(control_, RUI_INIT);
    unsigned before = controlDone_.load();
    call(control_);
    if (!waitCount(controlDone_, before + 1) || control_.rec.common.lua_prim_rc != LUA_OK) return false;
    sid_ = control_.rec.common.lua_sid;
    // Taken before the reads are posted, so the first expedited arrival is entry e.
    unsigned e = expCount_.load();
    issueRead(readExp_, LUA_FLOW_LU_EXP);
    issueRead(readNorm_, LUA_FLOW_LU_NORM);
    // BIND, then SDT (the host sends no STSN).
    for (Byte want : {Byte(LUA_MESSAGE_TYPE_BIND), Byte(LUA_MESSAGE_TYPE_SDT)}) {
        if (!waitCount(expCount_, e + 1) || exp_[e % 16].code != want) return false;
        if (!respondExp(e)) return false;
        ++e;
    }
    return true;
}

bool RuiSession::close() {
    unsigned e = expCount_.load();
    static const Byte rshutd = LUA_MESSAGE_TYPE_RSHUTD;
    const Byte rh[3] = {LUA_RH0_DFC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
    if (!writeExp(rh, &rshutd, 1, nullptr)) return false;
    // +RSP to RSHUTD, CLEAR (answered), UNBIND (answered).
    if (!waitCount(expCount_, e + 1)) return false;
    ++e;
    for (Byte want : {Byte(LUA_MESSAGE_TYPE_CLEAR), Byte(LUA_MESSAGE_TYPE_UNBIND)}) {
        if (!waitCount(expCount_, e + 1) || exp_[e % 16].code != want) return false;
        if (want == LUA_MESSAGE_TYPE_UNBIND) ending_ = true;
        if (!respondExp(e)) return false;
        ++e;
    }
    fill(control_, RUI_TERM);
    unsigned before = controlDone_.load();
    call(control_);
    return waitCount(controlDone_, before + 1) && control_.rec.common.lua_prim_rc == LUA_OK;
}

bool RuiSession::send(const Byte* data, std::size_t len, std::size_t ruSize) {
    // The caller's data is sent in place, so it must outlive the writes, which may still be
    // running after a timeout.
    outPtr_ = data;
    outLeft_ = len;
    ruSize_ = ruSize;
    outFirst_ = true;
    unsigned before = writesDone_.load(std::memory_order_acquire);
    issueNextRu();
    return waitCount(writesDone_, before + 1) && write_.rec.common.lua_prim_rc == LUA_OK;
}

long RuiSession::receiveChain(int timeoutMs) {
    // taken_ counts chains already handed out, so a chain that arrived earlier returns at once; -1
    // means the wait timed out.
    if (!waitCount(chains_, taken_ + 1, timeoutMs)) return -1;
    ++taken_;
    return static_cast<long>(lastChain_.load(std::memory_order_relaxed));
}

bool RuiSession::echo(const Byte* data, std::size_t len, std::size_t ruSize) {
    if (!send(data, len, ruSize)) return false;
    // Only the length is compared, not the content, so a receive buffer shorter than len makes
    // this fail.
    return receiveChain() == static_cast<long>(len);
}

}  // namespace kb
