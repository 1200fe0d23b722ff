// checkParams, the validation every verb passes on the caller's thread, per
// verb kind, on records that pass. Linked against the library's static core
// so the internal function can be called; the summary divides these times
// by the echo round trip of korvan_bench.
#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include <korvan/luarec.h>

#include "entry/validate.h"
#include "platform/os.h"
#include "scb/scb.h"
#include "trace/trace.h"

namespace {

// Builds verb records that pass checkParams, then times that check, the memory probes under it and
// the size of the session table entry. fill writes one record per opcode, BM_CheckParams proves it
// valid once and then checks it repeatedly, and main runs whatever the BENCHMARK lines registered.
// Because a record can hold a pointer into its own data array, a Rec has to stay in place after
// fill.
struct Rec {
    alignas(8) LUA_VERB_RECORD rec{};
    unsigned char data[256]{};
};

int g_event = eventfd(0, EFD_CLOEXEC);

void fill(Rec& r, std::uint16_t opcode) {
    // Clears only the record, so fields a case below leaves alone are zero, such as lua_sid for
    // SLI_OPEN; data keeps its contents.
    std::memset(&r.rec, 0, sizeof r.rec);
    LUA_COMMON& c = r.rec.common;
    c.lua_verb = LUA_VERB;
    c.lua_opcode = opcode;
    // The name is blank padded and not NUL-terminated: five letters and three blanks fill the 8
    // bytes.
    std::memset(c.lua_luname, ' ', 8);
    std::memcpy(c.lua_luname, "VALID", 5);
    c.lua_post_handle = static_cast<std::uintptr_t>(g_event);
    switch (opcode) {
    case SLI_OPEN:
        c.lua_verb_length = LUA_OPEN_MIN_LENGTH + 4;
        r.rec.specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
        break;
    case SLI_SEND:
        c.lua_verb_length = LUA_SEND_LENGTH;
        c.lua_sid = 0x1001;
        c.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        c.lua_data_ptr = r.data;
        c.lua_data_length = 100;
        break;
    case SLI_RECEIVE:
        c.lua_verb_length = LUA_RECEIVE_LENGTH;
        c.lua_sid = 0x1001;
        c.lua_flag1 = LUA_FLOW_LU_NORM;
        c.lua_data_ptr = r.data;
        c.lua_max_length = sizeof r.data;
        break;
    case SLI_BID:
        c.lua_verb_length = LUA_BID_LENGTH;
        c.lua_sid = 0x1001;
        break;
    case SLI_PURGE:
        c.lua_verb_length = LUA_PURGE_LENGTH;
        c.lua_sid = 0x1001;
        // Points at the record itself only until BM_CheckParams puts the address of a separate
        // SLI_RECEIVE record here.
        c.lua_data_ptr = reinterpret_cast<unsigned char*>(&r.rec);
        break;
    case SLI_CLOSE:
        c.lua_verb_length = LUA_CLOSE_LENGTH;
        c.lua_sid = 0x1001;
        break;
    }
}

void BM_CheckParams(benchmark::State& st) {
    const auto opcode = static_cast<std::uint16_t>(st.range(0));
    Rec r, purgeTarget;
    fill(r, opcode);
    if (opcode == SLI_PURGE) {
        fill(purgeTarget, SLI_RECEIVE);
        r.rec.common.lua_data_ptr = reinterpret_cast<unsigned char*>(&purgeTarget.rec);
    }
    // Copied after the purge pointer is set, so restoring it keeps the target.
    const LUA_VERB_RECORD saved = r.rec;
    // One untimed check first, so a refused record is reported as an error instead of its early
    // exit being timed.
    if (!checkParams(&r.rec, LUA_ENTRY_KIND_SLI)) {
        st.SkipWithError("record does not pass validation");
        return;
    }
    for (auto _ : st) {
        // Each pass starts from the same bytes whatever the last check wrote; the measured time
        // includes this copy.
        r.rec = saved;
        benchmark::DoNotOptimize(checkParams(&r.rec, LUA_ENTRY_KIND_SLI));
    }
}

// What one probe of application memory costs, alone.
void BM_ProbeReadWrite(benchmark::State& st) {
    static unsigned char buf[64 * 1024];
    // The length comes from Arg and must not exceed the 65536 bytes of buf; the largest registered
    // is 32768.
    const auto len = static_cast<std::size_t>(st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(os::probeReadWrite(buf, len));
}
void BM_ProbeRead(benchmark::State& st) {
    static unsigned char buf[64 * 1024];
    const auto len = static_cast<std::size_t>(st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(os::probeRead(buf, len));
}

void BM_SizeofScb(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(sizeof(SCB));
    st.counters["scb_bytes"] = double(sizeof(SCB));
    st.counters["max_sessions"] = double(kMaxSessions);
}

}  // namespace

// DenseRange steps by one and includes both ends, so an opcode in the range without a case in fill
// would keep verb length 0 and its own run.
BENCHMARK(BM_CheckParams)->ArgName("opcode")->DenseRange(SLI_OPEN, SLI_BID);
BENCHMARK(BM_ProbeReadWrite)->Arg(68)->Arg(256)->Arg(4096)->Arg(32768);
BENCHMARK(BM_ProbeRead)->Arg(68)->Arg(4096);
// One iteration is enough, since the results are the two counters and not the time.
BENCHMARK(BM_SizeofScb)->Iterations(1);

int main(int argc, char** argv) {
    sliTraceInit();  // tracing as the library has it: off unless configured
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left is a mistake and ends
    // the run with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
