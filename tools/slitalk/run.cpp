#include "run.h"

#include <chrono>
#include <cstring>
#include <istream>

#include <dravik/host.h>

#include "codes.h"

namespace slitalk {

namespace {

using Clock = std::chrono::steady_clock;

// Read right after the entry point returns. The library may already be
// completing the verb on its own thread and writing the flow bits of the
// same byte; the in_progress bit itself never changes after the return, so
// the read is sound, but it is unsynchronised by the interface's design.
// Kept in a function of its own so that a race detector can be told about
// exactly this read (tests/tools/tsan.supp).
__attribute__((noinline)) bool wentInProgress(const LUA_VERB_RECORD& rec) {
    return (rec.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS) != 0;
}

// One verb from issue to completion. Kept on the heap and never freed while
// outstanding: the library may write the record until it signals.
struct Verb {
    ~Verb() { delete p.vr; }
    Pending p;
    Command cmd;
    std::string lu;
    Bytes buf;
    bool inProgress = false;
    size_t span = 0;  // its entry in the run's verbs
};

struct Last {
    bool have = false;
    uint8_t flowBit = 0, th[6] = {}, rh[3] = {}, type = 0;
};

class Runner {
public:
    Runner(const Settings& s, std::FILE* out) : s_(s), out_(out), n_(makeNotifier(s.entry)) {
        n_->note = [this](const std::string& m) { std::fprintf(out_, "%-11s %-8s %s\n", "(window)", lu_.c_str(), m.c_str()); };
    }

    RunResult run(const std::vector<Command>& cmds) {
        std::string err;
        if (!n_->start(err)) return fail(kExitSystem, err);
        for (size_t i = 0; i < cmds.size(); ++i) {
            const Command* expect = i + 1 < cmds.size() && cmds[i + 1].op == Op::Expect ? &cmds[i + 1] : nullptr;
            if (!step(cmds[i], expect)) return result_;
        }
        // Whatever is still outstanding completes or the run times out.
        waitAll(s_.timeoutMs);
        return result_;
    }

    // Commands as a person types them: a line that does not parse or a verb
    // that fails is reported and the session goes on. At the end of the
    // input an open session is closed normally; the run's result is that
    // of this last part.
    RunResult interactive(std::istream& in, const ParseOptions& po) {
        std::string err;
        if (!n_->start(err)) return fail(kExitSystem, err);
        std::string text;
        int n = 0;
        while (std::getline(in, text)) {
            ++n;
            Command c;
            bool empty = false;
            if (!parseCommand(text, po, c, &empty, err) || (!empty && c.op == Op::Expect)) {
                if (err.empty()) err = "expect belongs in scripts";
                std::fprintf(stderr, "slitalk: line %d: %s\n", n, err.c_str());
                std::fflush(stderr);
                err.clear();
                continue;
            }
            if (empty) continue;
            c.line = n;
            if (!step(c, nullptr)) {
                std::fprintf(stderr, "slitalk: %s\n", result_.reason.c_str());
                std::fflush(stderr);
                result_ = RunResult();
            }
            // Completions of verbs issued with '&' show up between lines.
            n_->wait(pendings(), 0);
            stamp();
            if (!reportOthers(nullptr)) {
                std::fprintf(stderr, "slitalk: %s\n", result_.reason.c_str());
                result_ = RunResult();
            }
        }
        if (open_) {
            Command c;
            c.op = Op::Close;
            step(c, nullptr);
        }
        waitAll(s_.timeoutMs);
        return result_;
    }

    // One command; false when it failed the run.
    bool step(const Command& c, const Command* expect) {
        if (c.op == Op::Expect) return true;  // taken with its verb
        if (c.op == Op::Wait) return waitAll(c.waitMs ? static_cast<int>(c.waitMs) : s_.timeoutMs);
        Verb* v = nullptr;
        if (!issue(c, v)) return false;
        if (c.async) return true;
        if (!waitFor(v)) return false;
        return settle(v, expect) && result_.reason.empty();
    }

    bool sessionOpen() const { return open_; }

    // After a failure: end the session at once so that the host side is not
    // left with it, waiting 3 s at most (whatever --timeout gave the verb
    // that failed: a program should not leave with its session still ending).
    void closeAbend() {
        Command c;
        c.op = Op::Close;
        c.abend = true;
        int keep = s_.timeoutMs;
        s_.timeoutMs = 3000;
        Verb* v = nullptr;
        if (issue(c, v) && waitFor(v)) settle(v, nullptr);
        s_.timeoutMs = keep;
    }

    void abandon() { n_->stop(); }

private:
    RunResult fail(int code, const std::string& why) {
        if (result_.exit == kExitOk) {
            result_.exit = code;
            result_.reason = why;
        }
        result_.sessionOpen = open_;
        return result_;
    }

public:
    // What the flow picture needs of the run.
    void describe(RunResult& r) const {
        r.verbs = spans_;
        r.lu = lu_;
        r.sid = sid_;
    }

private:

    bool issue(const Command& c, Verb*& out) {
        if (c.op == Op::Open) lu_ = c.lu;
        Verb* v = new Verb;
        v->cmd = c;
        v->lu = lu_;
        v->p.vr = new VerbRecord();
        v->p.vr->done.store(0);
        LUA_COMMON& h = v->p.vr->rec.common;
        LUA_SPECIFIC& sp = v->p.vr->rec.specific;
        h.lua_verb = LUA_VERB;
        std::memset(h.lua_luname, ' ', sizeof h.lua_luname);
        std::memcpy(h.lua_luname, lu_.data(), lu_.size() < 8 ? lu_.size() : 8);
        switch (c.op) {
        case Op::Open:
            h.lua_opcode = SLI_OPEN;
            h.lua_verb_length = LUA_OPEN_MAX_LENGTH;
            sp.open.lua_init_type = c.initType;
            sp.open.lua_wait = c.retry;
            v->buf = c.data;
            break;
        case Op::Send:
            h.lua_opcode = SLI_SEND;
            h.lua_verb_length = LUA_SEND_LENGTH;
            h.lua_message_type = c.messageType;
            std::memcpy(h.lua_rh, c.rh, 3);
            v->buf = c.data;
            if (c.rspToLast) {
                if (!last_.have) {
                    delete v;
                    fail(kExitUsage, "send rsp: no request has been received");
                    return false;
                }
                h.lua_flag1 = last_.flowBit;
                h.lua_th[4] = last_.th[4];
                h.lua_th[5] = last_.th[5];
                h.lua_rh[0] = last_.rh[0] & LUA_RH0_RUCAT;
                h.lua_rh[1] = last_.rh[1] & (LUA_RH1_DR1I | LUA_RH1_DR2I);
                // A response to a command carries the command's request code.
                if ((last_.rh[0] & LUA_RH0_RUCAT) != LUA_RH0_FMD) v->buf = {last_.type};
            }
            break;
        case Op::Receive:
            h.lua_opcode = SLI_RECEIVE;
            h.lua_verb_length = LUA_RECEIVE_LENGTH;
            h.lua_flag1 = c.flows | (c.nowait ? LUA_FLAG1_NOWAIT : 0);
            h.lua_max_length = c.max;
            v->buf.assign(c.max ? c.max : 1, 0);
            break;
        case Op::Bid:
            h.lua_opcode = SLI_BID;
            h.lua_verb_length = LUA_BID_LENGTH;
            break;
        case Op::Purge: {
            h.lua_opcode = SLI_PURGE;
            h.lua_verb_length = LUA_PURGE_LENGTH;
            Verb* target = nullptr;
            for (Verb* o : outstanding_)
                if (o->cmd.op == Op::Receive && !o->p.vr->done.load()) target = o;
            if (!target) {
                delete v;
                fail(kExitUsage, "purge: no receive is outstanding");
                return false;
            }
            h.lua_data_ptr = reinterpret_cast<unsigned char*>(&target->p.vr->rec);
            break;
        }
        case Op::Close:
            h.lua_opcode = SLI_CLOSE;
            h.lua_verb_length = LUA_CLOSE_LENGTH;
            h.lua_flag1 = c.abend ? LUA_FLAG1_CLOSE_ABEND : 0;
            break;
        default:
            break;
        }
        if (c.op != Op::Purge && !v->buf.empty()) {
            h.lua_data_ptr = v->buf.data();
            if (c.op != Op::Receive) h.lua_data_length = static_cast<uint16_t>(v->buf.size());
        }
        std::string err;
        if (!n_->prepare(v->p, err)) {
            delete v;
            fail(kExitSystem, err);
            return false;
        }
        v->span = spans_.size();
        spans_.push_back({verbName(c.op), dravik_now_us(), 0});
        if (!n_->call(v->p, err)) {
            // Refused before the library took the record.
            n_->finish(v->p);
            delete v;
            fail(kExitVerbFailed, std::string(verbName(c.op)) + ": " + err);
            return false;
        }
        if (c.op == Op::Open) open_ = true;
        out = v;
        if (wentInProgress(v->p.vr->rec)) {
            // The library signals it later; until then the record is its.
            v->inProgress = true;
            outstanding_.push_back(v);
            line(v, "in progress");
        } else {
            v->p.vr->done.store(1);
            spans_[v->span].completedUs = dravik_now_us();
            outstanding_.push_back(v);
        }
        return true;
    }

    // Completion times, as soon as a wait has seen them.
    void stamp() {
        for (Verb* o : outstanding_)
            if (o->p.vr->done.load() && spans_[o->span].completedUs == 0) spans_[o->span].completedUs = dravik_now_us();
    }

    // Waits for one verb; completions of the others are reported on the way.
    bool waitFor(Verb* v) {
        stamp();
        auto deadline = Clock::now() + std::chrono::milliseconds(s_.timeoutMs);
        while (!v->p.vr->done.load()) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) {
                fail(kExitTimeout, std::string(verbName(v->cmd.op)) + " did not complete within " +
                                       std::to_string(s_.timeoutMs) + " ms");
                return false;
            }
            waitSome(left);
            stamp();
            if (!reportOthers(v)) return false;
        }
        return true;
    }

    bool waitAll(int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (!reportOthers(nullptr)) return false;
            if (outstanding_.empty()) return true;
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) {
                std::string names;
                for (Verb* o : outstanding_) names += std::string(names.empty() ? "" : ", ") + verbName(o->cmd.op);
                fail(kExitTimeout, names + " did not complete within " + std::to_string(ms) + " ms");
                return false;
            }
            waitSome(left);
            stamp();
        }
    }

    // One wait of up to ms for a completion; with --spin, first looks
    // without blocking for that long (a completion that comes soon then
    // wakes nobody).
    void waitSome(int ms) {
        if (s_.spinUs > 0) {
            const auto end = Clock::now() + std::chrono::microseconds(s_.spinUs);
            while (Clock::now() < end) {
                n_->wait(pendings(), 0);
                for (Verb* o : outstanding_)
                    if (o->p.vr->done.load()) return;
            }
        }
        n_->wait(pendings(), ms);
    }

    std::vector<Pending*> pendings() {
        std::vector<Pending*> ps;
        for (Verb* o : outstanding_) ps.push_back(&o->p);
        return ps;
    }

    // Reports and retires every completed verb other than `keep`; false when
    // one of them failed the run.
    bool reportOthers(Verb* keep) {
        for (size_t i = 0; i < outstanding_.size();) {
            Verb* o = outstanding_[i];
            if (o == keep || !o->p.vr->done.load()) { ++i; continue; }
            if (!settle(o, nullptr)) return false;
        }
        return true;
    }

    // The verb is done: print it, retire it, and decide whether the run goes on.
    bool settle(Verb* v, const Command* expect) {
        // A verb done before any wait looked (a routine called at once) is
        // stamped here.
        if (spans_[v->span].completedUs == 0) spans_[v->span].completedUs = dravik_now_us();
        for (size_t i = 0; i < outstanding_.size(); ++i)
            if (outstanding_[i] == v) { outstanding_.erase(outstanding_.begin() + static_cast<long>(i)); break; }
        const LUA_COMMON& h = v->p.vr->rec.common;
        uint16_t prim = h.lua_prim_rc;
        uint32_t sec = h.lua_sec_rc;
        report(v);
        n_->finish(v->p);
        bool ok = prim == LUA_OK || prim == LUA_STATUS;
        if (v->cmd.op == Op::Open && !ok) open_ = false;
        if (v->cmd.op == Op::Close && ok) open_ = false;
        std::string outcome = prim == LUA_OK ? "LUA_OK" : describePrimary(prim) + " " + describeSecondary(prim, sec);
        if (expect) {
            bool match = true;
            for (const std::string& name : expect->expect) {
                bool isPrim = false;
                uint32_t value = 0;
                bool hit = (name == "OK" || name == "ok") ? prim == LUA_OK
                           : codeByName(name, &isPrim, &value) && (isPrim ? prim == value : sec == value);
                match = match && hit;
            }
            std::string want;
            for (const std::string& n : expect->expect) want += (want.empty() ? "" : " ") + n;
            std::string verb = verbName(v->cmd.op);
            delete v;
            if (!match) {
                fail(kExitVerbFailed, verb + ": expected " + want + ", got " + outcome);
                return false;
            }
            return true;
        }
        std::string verb = verbName(v->cmd.op);
        // A verb cancelled because the session ended under it is the end of
        // its story, not a failure of the run.
        bool cancelled = prim == LUA_CANCELLED && v->cmd.async;
        delete v;
        if (!ok && !cancelled) {
            fail(kExitVerbFailed, verb + " failed: " + outcome);
            return false;
        }
        return true;
    }

    void line(const Verb* v, const std::string& text) {
        std::fprintf(out_, "%-11s %-8s %s\n", verbName(v->cmd.op), v->lu.c_str(), text.c_str());
        std::fflush(out_);
    }

    void dumpData(const uint8_t* p, size_t n) {
        size_t shown = s_.dumpLimit && n > s_.dumpLimit ? s_.dumpLimit : n;
        for (const std::string& l : dump(p, shown, s_.ebcdic)) std::fprintf(out_, "%s\n", l.c_str());
        if (shown < n) std::fprintf(out_, "  ... %zu more bytes (--dump 0 shows all)\n", n - shown);
    }

    void report(Verb* v) {
        const LUA_VERB_RECORD& r = v->p.vr->rec;
        const LUA_COMMON& h = r.common;
        char buf[256];
        uint16_t prim = h.lua_prim_rc;
        if (prim == LUA_STATUS) {
            line(v, "status " + describeSecondary(prim, h.lua_sec_rc));
            return;
        }
        std::string codes = prim == LUA_OK ? "OK"
                            : std::string(prim == LUA_CANCELLED ? "cancelled  " : "failed  ") + describePrimary(prim) +
                                  "  " + describeSecondary(prim, h.lua_sec_rc);
        const char* type = messageTypeName(h.lua_message_type);
        switch (v->cmd.op) {
        case Op::Open:
            if (prim == LUA_OK) sid_ = h.lua_sid;
            std::snprintf(buf, sizeof buf, "%s  session 0x%08X", codes.c_str(), static_cast<unsigned>(h.lua_sid));
            line(v, prim == LUA_OK ? buf : codes);
            break;
        case Op::Send:
            if (prim == LUA_OK) {
                std::snprintf(buf, sizeof buf, "OK  %s %u bytes on %s, first RU number %02X%02X", type ? type : "?",
                              static_cast<unsigned>(v->buf.size()), flowNameOfBits(h.lua_flag1),
                              reinterpret_cast<const uint8_t*>(&r.specific.lua_sequence_number)[0],
                              reinterpret_cast<const uint8_t*>(&r.specific.lua_sequence_number)[1]);
                line(v, buf);
            } else {
                line(v, codes);
            }
            break;
        case Op::Receive: {
            bool truncated = prim == LUA_UNSUCCESSFUL && h.lua_sec_rc == LUA_DATA_TRUNCATED;
            if (prim != LUA_OK && !truncated) { line(v, codes); break; }
            size_t n = h.lua_data_length;
            if (n > v->buf.size()) n = v->buf.size();
            std::snprintf(buf, sizeof buf, "%s  %s on %s, %u bytes, RH %02X %02X %02X", codes.c_str(), type ? type : "?",
                          flowNameOfBits(h.lua_flag2), static_cast<unsigned>(h.lua_data_length), h.lua_rh[0],
                          h.lua_rh[1], h.lua_rh[2]);
            std::string text = buf;
            // A negative response carries its sense in the first four bytes.
            if ((h.lua_rh[0] & LUA_RH0_RRI) && (h.lua_rh[1] & LUA_RH1_RTI)) {
                if (n >= 4) {
                    const uint32_t sense = (uint32_t(v->buf[0]) << 24) | (uint32_t(v->buf[1]) << 16) |
                                           (uint32_t(v->buf[2]) << 8) | v->buf[3];
                    std::snprintf(buf, sizeof buf, "  negative response, sense %04X %04X", sense >> 16, sense & 0xFFFF);
                    text += buf;
                    const std::string meaning = senseMeaning(sense);
                    if (!meaning.empty()) text += " (" + meaning + ")";
                } else {
                    text += "  negative response";
                }
            }
            line(v, text);
            dumpData(v->buf.data(), n);
            if (!(h.lua_rh[0] & LUA_RH0_RRI)) {
                last_.have = true;
                last_.flowBit = h.lua_flag2 & LUA_FLOW_MASK;
                std::memcpy(last_.th, h.lua_th, 6);
                std::memcpy(last_.rh, h.lua_rh, 3);
                last_.type = h.lua_message_type;
            }
            break;
        }
        case Op::Bid:
            if (prim != LUA_OK) { line(v, codes); break; }
            std::snprintf(buf, sizeof buf, "OK  %s waiting on %s, first %u bytes:", type ? type : "?",
                          flowNameOfBits(h.lua_flag2), static_cast<unsigned>(h.lua_data_length));
            line(v, buf);
            dumpData(r.specific.lua_peek_data, h.lua_data_length < 12 ? h.lua_data_length : 12);
            break;
        default:
            line(v, codes);
        }
    }

    Settings s_;
    std::FILE* out_;
    std::unique_ptr<Notifier> n_;
    std::vector<Verb*> outstanding_;
    std::string lu_;
    uint32_t sid_ = 0;
    std::vector<VerbSpan> spans_;
    Last last_;
    bool open_ = false;
    RunResult result_;
};

}  // namespace

namespace {

RunResult finishRun(Runner* r, RunResult res) {
    res.sessionOpen = r->sessionOpen();
    if (res.exit != kExitOk && res.sessionOpen) r->closeAbend();
    r->describe(res);
    if (res.exit == kExitOk) {
        delete r;
    } else {
        r->abandon();
    }
    return res;
}

}  // namespace

RunResult runCommands(const std::vector<Command>& cmds, const Settings& s, std::FILE* out) {
    // The runner outlives a failed run on purpose: verbs still outstanding
    // keep their records, which the library may yet write.
    Runner* r = new Runner(s, out);
    return finishRun(r, r->run(cmds));
}

RunResult runInteractive(std::istream& in, const ParseOptions& po, const Settings& s, std::FILE* out) {
    Runner* r = new Runner(s, out);
    return finishRun(r, r->interactive(in, po));
}

}  // namespace slitalk
