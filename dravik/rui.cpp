// RUI_CALL: checks a verb record, decides how the verb completes and does
// its work. Never waits and never calls a completion routine.
#include <cstring>
#include <memory>
#include <new>

#include "dravik/service.h"
#include "platform/os.h"
#include "platform/rui.h"

namespace dravik {

// RUI session ids carry this tag in their top byte, so that nobody takes
// one for a small index or a handle of their own.
constexpr u32 kSidTag = 0xD7000000u;
constexpr u32 kSidTagMask = 0xFF000000u;
// Secondary of a verb refused for want of memory (ERROR_NOT_ENOUGH_MEMORY).
constexpr u32 kNoMemorySec = 8;

namespace {

void refuse(LUA_COMMON& c, u16 prim, u32 sec) {
    c.lua_prim_rc = prim;
    c.lua_sec_rc = sec;
    c.lua_flag2 = static_cast<u8>(c.lua_flag2 & ~LUA_FLAG2_IN_PROGRESS);
}

// The most recent matching rule decides; counted rules are used up.
DRAVIK_RULE pickRule(u16 opcode, u32 sid, u8 flowBits) {
    Service& S = svc();
    DRAVIK_RULE none{};
    none.mode = DRAVIK_LATER;
    if (S.ruleCount.load(std::memory_order_relaxed) == 0) return none;
    struct Held {
        Held() { lockGlobal(); }
        ~Held() { unlockGlobal(); }
    } held;
    for (std::size_t i = S.rules.size(); i-- > 0;) {
        DRAVIK_RULE& r = S.rules[i];
        if (r.opcode && r.opcode != opcode) continue;
        if (r.sid && r.sid != sid) continue;
        if (r.flows && (opcode == RUI_READ || opcode == RUI_WRITE) && !(r.flows & flowBits)) continue;
        if (r.flows && opcode != RUI_READ && opcode != RUI_WRITE) continue;
        DRAVIK_RULE out = r;
        if (r.count && --r.count == 0) {
            S.rules.erase(S.rules.begin() + static_cast<long>(i));
            rulesChanged();
        }
        return out;
    }
    return none;
}

// The id a new session would get: the next one after the last given out.
// Whether it is free is known only under its service thread's lock.
u32 nextSessionId() {
    Service& S = svc();
    lockGlobal();
    do {
        S.nextSid = (S.nextSid + 1) & ~kSidTagMask;
    } while (S.nextSid == 0);
    const u32 sid = kSidTag | S.nextSid;
    unlockGlobal();
    return sid;
}

// The name an RUI_INIT opens, taken in the index of names while the INIT
// is decided, so that two INITs of one name on different service threads
// cannot both succeed. Given back unless kept.
struct NameClaim {
    u64 key = 0;
    u32 sid = 0;
    bool held = false;
    // False when the name is open already.
    bool claim(u64 k, u32 id) {
        Service& S = svc();
        lockGlobal();
        bool ok = false;
        try {
            ok = S.byName.emplace(k, id).second;
        } catch (...) {
            unlockGlobal();
            throw;
        }
        unlockGlobal();
        if (ok) {
            key = k;
            sid = id;
            held = true;
        }
        return ok;
    }
    ~NameClaim() {
        if (!held) return;
        Service& S = svc();
        lockGlobal();
        auto it = S.byName.find(key);
        if (it != S.byName.end() && it->second == sid) S.byName.erase(it);
        unlockGlobal();
    }
};

bool blankName(const char* n) {
    for (int i = 0; i < 8; ++i)
        if (n[i] != ' ' && n[i] != '\0') return false;
    return true;
}

// The host request (by sequence number on the flow) a response answers.
const SentRequest* answered(Session& s, u8 flow, const u8 th[6]) {
    return s.sentRequest(flow, static_cast<u16>((th[4] << 8) | th[5]));
}

void doWrite(Session& s, Verb* v, LUA_COMMON& c) {
    Service& S = svc();
    LoggedWrite w;
    std::memcpy(w.info.th, c.lua_th, 6);
    std::memcpy(w.info.rh, c.lua_rh, 3);
    if (c.lua_data_length) w.data.assign(c.lua_data_ptr, c.lua_data_ptr + c.lua_data_length);
    u8 flow = v->flow;
    bool response = (c.lua_rh[0] & LUA_RH0_RRI) != 0;
    if (!response) {
        u16 seq = ++s.libSeq[flow];
        s.libSeqSeen[flow] = true;
        v->setSeq = true;
        v->seq[0] = static_cast<u8>(seq >> 8);
        v->seq[1] = static_cast<u8>(seq);
        w.info.th[4] = v->seq[0];
        w.info.th[5] = v->seq[1];
        Ru probe;
        std::memcpy(probe.rh, c.lua_rh, 3);
        if (!w.data.empty()) probe.data.assign(1, w.data[0]);
        w.info.code = messageTypeOf(probe, flow);
    } else {
        const SentRequest* r = answered(s, flow, c.lua_th);
        w.info.code = r ? r->code : 0;
        w.info.negative = (c.lua_rh[1] & LUA_RH1_RTI) != 0;
        if (w.info.negative && w.data.size() >= 4)
            w.info.sense = (u32(w.data[0]) << 24) | (u32(w.data[1]) << 16) | (u32(w.data[2]) << 8) | w.data[3];
    }
    w.info.sid = s.sid;
    std::memcpy(w.info.luname, s.luname, 8);
    w.info.flow = flow;
    w.info.is_response = response;
    w.info.length = static_cast<u32>(w.data.size());
    // The index is the write's place in the log: given and taken under
    // the log's lock, which is held for nothing else (writes of every
    // session pass through it).
    Bytes dropped;  // an old write's data, freed once the lock is released
    lockLog();
    LoggedWrite* logged = nullptr;
    try {
        w.info.index = S.logBase + static_cast<u32>(S.log.size());
        w.timeUs = os::monotonicUs();
        S.log.push_back(std::move(w));
        // A deque's elements stay where they are as it grows. Only this
        // session's thread (its lock held) changes this one, and before
        // 200,000 more writes could push it out; the host API reads it
        // with every thread's lock.
        logged = &S.log.back();
        // Old writes go once the log is long; indexes stay as they were.
        constexpr std::size_t kKeep = 200000;
        if (S.log.size() > kKeep) {
            dropped.swap(S.log.front().data);
            S.log.pop_front();
            ++S.logBase;
        }
    } catch (...) {
        unlockLog();
        throw;
    }
    unlockLog();
    bool act = true;
    try {
        act = strictOnWrite(s, *logged);
    } catch (...) {
        // No memory to note a violation: the write stands as logged.
    }
    v->prim = LUA_OK;
    v->sec = 0;
    finishVerb(v);
    notifyWaiters();
    if (!act) strictAnswer(s, *logged);
    else if (S.standardHost) hostOnWrite(s, *logged);
}

void doPurge(Session& s, Verb* v, Verb* read) {
    if (read->state == DRAVIK_STATE_HELD && read->hasRu) {
        // Its data goes back to the head of the flow: a purge loses nothing.
        s.queue(read->flow).push_front(std::move(read->ru));
        read->ru = Ru{};
    }
    read->hasRu = false;
    read->prim = LUA_CANCELLED;
    read->sec = 0;
    read->mode = DRAVIK_LATER;
    finishVerb(read);
    v->prim = LUA_OK;
    v->sec = 0;
    finishVerb(v);
}

// What RUI_CALL learnt of the caller's memory before it took the lock.
struct Probed {
    bool post = false;  // the completion routine's address can be read
    bool data = false;  // the read's buffer, or the write's data, is usable
};

// The probes are system calls: they run before the service lock is taken,
// so callers on other processors do not queue behind them. Nothing of the
// service writes into a record or buffer that is not outstanding, and one
// that is outstanding is refused below.
Probed probeCaller(const LUA_COMMON& c) {
    Probed p;
    p.post = c.lua_post_handle != 0 && os::probeRead(reinterpret_cast<const void*>(c.lua_post_handle), 1);
    if (c.lua_opcode == RUI_READ)
        p.data = !c.lua_max_length || (c.lua_data_ptr && os::probeReadWrite(c.lua_data_ptr, c.lua_max_length));
    else if (c.lua_opcode == RUI_WRITE)
        p.data = !c.lua_data_length || (c.lua_data_ptr && os::probeRead(c.lua_data_ptr, c.lua_data_length));
    return p;
}

// Issues a verb on service thread W, whose lock is held: op and sid are
// what RUI_CALL read from the record to choose W (for RUI_INIT, sid is the
// new session's id, not yet in use on W).
void issue(LUA_VERB_RECORD* vcb, const Probed& probed, Worker& W, u16 op, u32 sid) {
    Service& S = svc();
    LUA_COMMON& c = vcb->common;
    if (c.lua_verb != LUA_VERB) return refuse(c, LUA_INVALID_VERB_RECORD, 0);
    if (op < RUI_INIT || op > RUI_PURGE) return refuse(c, LUA_INVALID_VERB, 0);
    if (!probed.post)
        return refuse(c, LUA_PARAMETER_CHECK, LUA_INVALID_POST_HANDLE);
    if (recordFind(vcb)) return refuse(c, LUA_STATE_CHECK, LUA_UNEXPECTED_RUI_VERB);

    Session* s = nullptr;
    u8 flow = kNoFlow;
    Verb* target = nullptr;
    NameClaim name;
    if (op == RUI_INIT) {
        if (blankName(c.lua_luname)) return refuse(c, LUA_PARAMETER_CHECK, LUA_INVALID_LUNAME);
        if (!S.hostFileError.empty()) return refuse(c, LUA_SESSION_FAILURE, DRAVIK_HOST_FILE_UNUSABLE);
        if (!name.claim(nameId(luKey(c.lua_luname)), sid)) return refuse(c, LUA_UNSUCCESSFUL, LUA_SESSION_ALREADY_OPEN);
    } else {
        if ((sid & kSidTagMask) != kSidTag) return refuse(c, LUA_PARAMETER_CHECK, LUA_BAD_SESSION_ID);
        s = findSession(sid);
        if (!s) return refuse(c, LUA_SESSION_FAILURE, LUA_NO_SESION);
        if (luKey(c.lua_luname) != luKey(s->luname)) return refuse(c, LUA_PARAMETER_CHECK, LUA_INVALID_LUNAME);
    }
    if (op == RUI_READ || op == RUI_WRITE) {
        flow = flowFromBit(c.lua_flag1 & LUA_FLOW_MASK);
        if (flow == kNoFlow || (c.lua_flag1 & ~LUA_FLOW_MASK & 0x0F)) return refuse(c, LUA_PARAMETER_CHECK, LUA_INVALID_FLOW);
    }
    if (op == RUI_READ) {
        if (!probed.data)
            return refuse(c, LUA_PARAMETER_CHECK, LUA_BAD_DATA_PTR);
        if (s->read[flow]) return refuse(c, LUA_PARAMETER_CHECK, LUA_RECEIVE_ALREADY_ACTIVE);
    }
    if (op == RUI_WRITE && !probed.data)
        return refuse(c, LUA_PARAMETER_CHECK, LUA_BAD_DATA_PTR);
    if (op == RUI_PURGE) {
        // A verb on another service thread is not this session's; one on
        // this thread may be looked at under its lock.
        Verb* r = nullptr;
        int on = -1;
        if (recordFind(reinterpret_cast<LUA_VERB_RECORD*>(c.lua_data_ptr), &r, &on) && on == W.index) {
            if (r->session == s && r->opcode == RUI_READ && (!r->hasResult || r->state == DRAVIK_STATE_HELD))
                target = r;
        }
        if (!target) return refuse(c, LUA_PARAMETER_CHECK, LUA_NO_RECEIVE_TO_PURGE);
    }

    DRAVIK_RULE rule = pickRule(op, s ? s->sid : 0, flow == kNoFlow ? 0 : bitFromFlow(flow));
    if (rule.mode == DRAVIK_DUPLICATE)
        return refuse(c, rule.prim ? rule.prim : u16(LUA_UNSUCCESSFUL), rule.sec ? rule.sec : LUA_DUPLICATE_REFUSED_87);
    if (rule.mode == DRAVIK_FAIL_INSIDE) return refuse(c, rule.prim, rule.sec);

    // Ending a session takes the record made for it at RUI_INIT: an RUI_TERM
    // is never refused for want of memory.
    Verb* v = nullptr;
    if (op == RUI_TERM && s->spareTerm) {
        v = s->spareTerm;
        s->spareTerm = nullptr;
    } else {
        v = new Verb;
    }
    v->token = S.nextToken.fetch_add(1, std::memory_order_relaxed) + 1;
    v->rec = vcb;
    v->opcode = op;
    v->flow = flow;
    v->session = s;
    v->sid = s ? s->sid : 0;
    v->mode = rule.mode == DRAVIK_FAIL ? u8(DRAVIK_LATER) : rule.mode;
    v->routine = reinterpret_cast<RuiCompletion>(c.lua_post_handle);
    v->worker = W.index;
    noteIssuer(*v);
    c.lua_prim_rc = LUA_IN_PROGRESS;
    c.lua_sec_rc = 0;
    c.lua_flag2 = static_cast<u8>(c.lua_flag2 | LUA_FLAG2_IN_PROGRESS);
    if (op == RUI_TERM) {
        // Kept in the session itself; the indexes are for looking it up and
        // can do without it when there is no memory to add it.
        s->term = v;
        W.inCall = v;
        try {
            recordInsert(vcb, v);
        } catch (...) {
        }
    } else {
        recordInsert(vcb, v);
        try {
            // An RUI_INIT is of no session until it makes one.
            if (s) s->verbs.push_back(v);
            else W.loose.push_back(v);
        } catch (...) {
            recordErase(vcb, v);
            throw;
        }
        W.inCall = v;
    }

    bool linkFails = (S.linkLost || (s && s->lost)) && (op == RUI_INIT || op == RUI_READ || op == RUI_WRITE);
    if (rule.mode == DRAVIK_FAIL || linkFails) {
        v->prim = rule.mode == DRAVIK_FAIL ? rule.prim : u16(LUA_SESSION_FAILURE);
        v->sec = rule.mode == DRAVIK_FAIL ? rule.sec : LUA_NO_SESION;
        if (op == RUI_READ) s->read[flow] = v;
        finishVerb(v);
    } else {
        switch (op) {
        case RUI_INIT: {
            std::unique_ptr<Session> made(new Session);
            // Room for the INIT and a read on each flow, what most
            // sessions hold at once, without growing past it.
            made->verbs.reserve(1 + LUA_FLOW_COUNT);
            made->spareTerm = new Verb;
            auto* ns = made.release();
            ns->sid = sid;
            std::memcpy(ns->luname, c.lua_luname, 8);
            ns->worker = W.index;
            W.sessions[ns->sid] = ns;
            name.held = false;  // the session's now; its RUI_TERM gives it back
            ns->verbs.push_back(v);
            W.loose.pop_back();  // v, pushed above
            v->session = ns;
            v->newSid = ns->sid;
            hostStart(*ns);
            finishVerb(v);
            break;
        }
        case RUI_READ:
            s->read[flow] = v;
            if (s->hasQueued(flow)) {
                Ru ru = std::move(s->queue(flow).front());
                s->queue(flow).pop_front();
                s->dropEmptyQueues();
                completeRead(v, std::move(ru));
            } else {
                v->state = DRAVIK_STATE_WAITING;
            }
            break;
        case RUI_WRITE:
            doWrite(*s, v, c);
            break;
        case RUI_PURGE:
            doPurge(*s, v, target);
            break;
        case RUI_TERM:
            endSession(s, v);
            break;
        }
    }
    W.inCall = nullptr;
    // The latency runs from here: the caller may have been held up inside
    // this call for longer than it.
    noteIssuer(*v);
    if (v->inlineDone) {
        bool initDone = op == RUI_INIT && v->prim == LUA_OK;
        Session* ns = v->session;
        applyResult(*v, true);
        retireVerb(v);
        if (initDone) hostOnInitDelivered(*ns);
    }
    notifyWaiters();
}

}  // namespace

}  // namespace dravik

extern "C" DRAVIK_EXPORT void LUA_ENTRY RUI_CALL(LUA_VERB_RECORD* vcb) {
    using namespace dravik;
    if (!vcb) return;
    // The probe puts back the bytes it reads. A record the service is still
    // writing into is one the caller has already handed over: it is refused
    // as such, and probing it is the caller's own race.
    if (!os::probeReadWrite(vcb, sizeof(LUA_COMMON))) return;
    const Probed probed = probeCaller(vcb->common);
    // The session's service thread, by its id; a new session's id is
    // chosen first, and another one taken should it still be in use.
    const u16 op = vcb->common.lua_opcode;
    u32 sid = 0;
    Worker* W = nullptr;
    for (;;) {
        sid = op == RUI_INIT ? nextSessionId() : vcb->common.lua_sid;
        W = &workerOf(sid);
        lockShard(W->index);
        if (op != RUI_INIT || !findSession(sid)) break;
        unlockShard(W->index);
    }
    try {
        issue(vcb, probed, *W, op, sid);
    } catch (...) {
        // Out of memory half way. A verb that already has its outcome
        // goes on as issued; one that has none is refused as a whole.
        Verb* v = W->inCall;
        W->inCall = nullptr;
        if (v && v->inlineDone) {
            applyResult(*v, true);
            retireVerb(v);
        } else if (v && (v->hasResult || v->state == DRAVIK_STATE_WAITING)) {
            noteIssuer(*v);
        } else {
            if (v) retireVerb(v);
            refuse(vcb->common, LUA_UNSUCCESSFUL, kNoMemorySec);
        }
    }
    unlockShard(W->index);
}
