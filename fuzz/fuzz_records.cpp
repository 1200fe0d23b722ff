// Records given to the entry points: arbitrary bytes and lengths, placed on
// the heap, flush with an unmapped page, in a read-only page, at an
// unmapped address or at null; data buffers placed the same ways. A live
// session is open when the input asks for one, so records that name it
// reach the session layer.
//
// Input: [flags] then verbs of
//   [kind|fix] [record place] [record length u16] [data place] [data length u16] [record bytes...]
#include <cstring>

#include <korvan/korvan.h>

#include "fuzz_support.h"

namespace {

const char* const kLu = fz::kLuNames[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    fz::Run run;
    fz::host("latency 0\ninit_wait 0\nbind_after_init yes\n");
    const std::uint8_t flags = in.u8();
    std::uint32_t sid = 0;
    if (flags & 1) sid = run.open(kLu, LUA_INIT_TYPE_PRIM);

    std::vector<fz::Verb*> issued;
    for (int n = 0; n < 12 && !in.empty(); ++n) {
        const std::uint8_t how = in.u8();
        const auto place = static_cast<fz::Place>(in.u8() % 5);
        std::size_t length = in.u16() % 300;
        const auto dataPlace = static_cast<fz::Place>(in.u8() % 5);
        const std::uint16_t dataLength = in.u16();

        unsigned char image[512] = {};
        in.bytes(image, length);
        if (length < sizeof(LUA_COMMON) && (how & 0x08)) length = sizeof(LUA_COMMON) + (how >> 4);
        auto* c = reinterpret_cast<LUA_COMMON*>(image);
        if (place == fz::PLACE_HEAP) {
            // A heap record is 512 bytes: it may not claim more.
            c->lua_verb_length = static_cast<std::uint16_t>(c->lua_verb_length % 300);
        }
        if (length >= sizeof(LUA_COMMON) || place == fz::PLACE_HEAP) {
            // Fix-ups that let a record get past the first checks to a session.
            if (how & 0x04) c->lua_verb = LUA_VERB;
            if (how & 0x10) fz::setName(*c, kLu);
            if (how & 0x20) c->lua_sid = sid;
            if (how & 0x40) std::memset(c->lua_resv56, 0, sizeof c->lua_resv56);
            if (how & 0x80) c->lua_opcode = static_cast<std::uint16_t>(1 + c->lua_opcode % 6);
            // Pointers the application would own: never ours at random.
            c->lua_data_ptr = nullptr;
            c->lua_post_handle = 0;
            if (c->lua_opcode == SLI_OPEN) c->lua_extension_list_offset = 0;
        }
        fz::Verb& v = place == fz::PLACE_HEAP ? run.make(0, "X") : run.makeAt(place, image, length);
        if (place == fz::PLACE_HEAP) std::memcpy(v.rec, image, sizeof image);
        v.kind = static_cast<fz::Kind>((how & 3) % 3);
        if (place == fz::PLACE_READ_ONLY || place == fz::PLACE_UNMAPPED || place == fz::PLACE_NULL) {
            run.issue(v);  // nothing to write into and nothing may fault
            continue;
        }
        if (length >= sizeof(LUA_COMMON) || place == fz::PLACE_HEAP) {
            c = &v.rec->common;
            if (c->lua_opcode == SLI_PURGE && !issued.empty())
                c->lua_data_ptr = reinterpret_cast<unsigned char*>(issued[dataLength % issued.size()]->rec);
            else
                c->lua_data_ptr = run.buffer(dataPlace, dataLength % 4097);
        } else {
            v.checkSignals = false;  // the header is cut: there is nothing to signal through
        }
        run.issue(v);
        issued.push_back(&v);
    }
    run.finish();
    return 0;
}
