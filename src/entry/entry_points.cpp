// The SLI and SLI_CALL entry points: a verb traced, validated and claimed
// (validate.cpp), then dispatched.
#include <korvan/korvan.h>

#include "entry/dispatch.h"
#include "entry/validate.h"
#include "platform/os.h"
#include "trace/trace.h"

namespace {

// The verb trace decodes the record's header: one that is not there is not
// handed to it.
void traceVerb(int code, LUA_VERB_RECORD* vcb) {
    if (sliVerbTraceOn() && vcb != nullptr && os::probeRead(vcb, LUA_COMMON_LENGTH))
        SLI_TRACE_VERB(code, vcb);
}

// Everything SLI and SLI_CALL share; they differ in tag and entry kind.
void enter(LUA_VERB_RECORD* vcb, int kind, const char* tag) {
    traceVerb(LUTRC_ENTRY, vcb);
    SLI_TRACE(TRC_FLOW, tag, "vcb = %p", static_cast<void*>(vcb));
    if (!validateAndClaim(vcb, kind)) {
        SLI_TRACE(TRC_FLOW, tag, "vcb = %p refused", static_cast<void*>(vcb));
        traceVerb(LUTRC_RETURN, vcb);
        return;
    }
    dispatch(vcb, kind);
}

}  // namespace

extern "C" KORVAN_EXPORT void LUA_ENTRY SLI(LUA_VERB_RECORD* vcb) {
    enter(vcb, LUA_ENTRY_KIND_SLI, "SLI");
}

extern "C" KORVAN_EXPORT void LUA_ENTRY SLI_CALL(LUA_VERB_RECORD* vcb) {
    enter(vcb, LUA_ENTRY_KIND_SLI_CALL, "SCALL");
}
