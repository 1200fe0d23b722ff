// The BIND and STSN exit routines an SLI_OPEN names in its extension list:
// loaded at the open, called with the host's request.
#include "session/user_exits.h"

#include <cstring>

#include <platform/os.h>

#include "session/record_pool.h"
#include "session/sessions.h"
#include "trace/trace.h"

// Names are used only when NUL-terminated inside their field.
static bool terminated(const char* field, std::size_t width) {
    return std::memchr(field, 0, width) != nullptr;
}

u16 openUserDllModules(LUA_VERB_RECORD* openVcb, SCB* scb) {
    const std::size_t offset = openVcb->common.lua_extension_list_offset;
    if (offset == 0) return 1;
    SLI_TRACE(TRC_FLOW, "OUDMD", "Opening User DLL Modules");
    const std::size_t length = openVcb->common.lua_verb_length;
    const auto* base = reinterpret_cast<const unsigned char*>(openVcb);
    // The list lies behind the fixed part of SLI_OPEN and inside the record
    // the caller declared; nothing past lua_verb_length is read.
    if (offset < LUA_OPEN_EXTENSION_OFFSET || offset >= length) {
        openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
        openVcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
        return 0;
    }
    for (std::size_t at = offset;; at += LUA_EXT_ENTRY_LENGTH) {
        if (at >= length) {  // the end byte is missing
            openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
            openVcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
            return 0;
        }
        const unsigned char type = base[at];
        if (type == LUA_EXT_END) return 1;
        if (at + LUA_EXT_ENTRY_LENGTH > length) {
            openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
            openVcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
            return 0;
        }
        if (type == LUA_EXT_IGNORED) continue;
        if (type != LUA_EXT_BIND && type != LUA_EXT_STSN) return 0;
        LUA_EXTENSION_ENTRY entry;
        std::memcpy(&entry, base + at, sizeof entry);
        if (!terminated(entry.lua_ext_dll_name, sizeof entry.lua_ext_dll_name) ||
            !terminated(entry.lua_ext_routine_name, sizeof entry.lua_ext_routine_name)) {
            openVcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
            openVcb->common.lua_sec_rc = LUA_USER_DLL_OPEN_FAILED;
            return 0;
        }
        const bool bind = type == LUA_EXT_BIND;
        LUA_CALLBACK& routine = bind ? scb->bindRoutine : scb->stsnRoutine;
        os::Library*& library = bind ? scb->bindLibrary : scb->stsnLibrary;
        if (bind) SLI_TRACE(TRC_FLOW, "OUDMD", "Opening a Bind Routine");
        SLI_TRACE(TRC_FLOW, "OUDMD", "Opening DLL = %s", entry.lua_ext_dll_name);
        os::Library* lib = os::libraryLoad(entry.lua_ext_dll_name);
        if (lib == nullptr) {
            const u32 err = os::lastError();
            routine = nullptr;
            SLI_TRACE(TRC_ERROR, "OUDMD", "Open of DLL Failed, rc = %d", static_cast<int>(err));
            openVcb->common.lua_prim_rc = LUA_SYSTEM_ERROR;
            openVcb->common.lua_sec_rc = err;
            return 0;
        }
        SLI_TRACE(TRC_FLOW, "OUDMD", "Loading Routine = %s", entry.lua_ext_routine_name);
        void* sym = os::librarySymbol(lib, entry.lua_ext_routine_name);
        if (sym == nullptr) {
            const u32 err = os::lastError();
            routine = nullptr;
            os::libraryFree(lib);
            SLI_TRACE(TRC_ERROR, "OUDMD", "Load of ProcAddress Failed, rc = %d", static_cast<int>(err));
            openVcb->common.lua_prim_rc = LUA_SYSTEM_ERROR;
            openVcb->common.lua_sec_rc = err;
            return 0;
        }
        // A later entry of the same type replaces the earlier one; its
        // library is released so that none stays loaded unused.
        if (library != nullptr) os::libraryFree(library);
        library = lib;
        routine = reinterpret_cast<LUA_CALLBACK>(sym);
    }
}

u16 callLuaDll(LUA_VERB_RECORD* read, SCB* scb, u16 exitCode, u32* sense) {
    SLI_TRACE(TRC_RESOURCE, "CLUAD", "In callLuaDl");
    // The record declares 204 bytes; the routine may read all of them.
    union {
        LUA_VERB_RECORD vcb;
        unsigned char bytes[kExitVcbLength > sizeof(LUA_VERB_RECORD) ? kExitVcbLength : sizeof(LUA_VERB_RECORD)];
    } rec;
    std::memset(&rec, 0, sizeof rec);
    LUA_COMMON& c = rec.vcb.common;
    c.lua_verb = LUA_VERB;
    c.lua_verb_length = kExitVcbLength;
    c.lua_opcode = exitCode;
    c.lua_sid = scb->handle;
    std::memcpy(c.lua_luname, scb->luname, sizeof c.lua_luname);
    std::memcpy(c.lua_th, read->common.lua_th, sizeof c.lua_th);
    std::memcpy(c.lua_rh, read->common.lua_rh, sizeof c.lua_rh);
    LUA_CALLBACK routine;
    if (exitCode == EXIT_BIND) {
        SLI_TRACE(TRC_RESOURCE, "CLUAD", "Calling BIND Routine");
        // The routine edits the session's own copy, at most the image size.
        u16 n = read->common.lua_data_length;
        if (n > kBindImageSize) n = kBindImageSize;
        unsigned char* image = bindImage(scb);
        if (image == nullptr) {
            SLI_TRACE(TRC_ERROR, "CLUAD", "No memory for the BIND image");
            *sense = 0x0812000D;  // insufficient resources
            return 0;
        }
        std::memset(image, 0, kBindImageSize);
        if (n > 0) std::memcpy(image, read->common.lua_data_ptr, n);
        scb->bindLength = n;
        c.lua_data_length = n;
        c.lua_data_ptr = image;
        routine = scb->bindRoutine;
    } else {
        SLI_TRACE(TRC_RESOURCE, "CLUAD", "Calling STSN Routine");
        c.lua_data_length = read->common.lua_data_length;
        c.lua_data_ptr = read->common.lua_data_ptr;
        routine = scb->stsnRoutine;
    }
    SLI_TRACE_VERB(LUTRC_ENTRY, &rec.vcb);
    if (routine != nullptr) routine(&rec.vcb);
    SLI_TRACE_VERB(LUTRC_RETURN, &rec.vcb);
    if (c.lua_prim_rc == 0 && c.lua_sec_rc == 0) {
        SLI_TRACE(TRC_RESOURCE, "CLUAD", "RETURNED OK From Routine");
        return 1;
    }
    SLI_TRACE(TRC_RESOURCE, "CLUAD", "Returned With Error From Routine");
    // The sense is where the routine's lua_data_ptr points when it returns:
    // the data area it was given, or four bytes of its own. A pointer that
    // cannot be read leaves the data area it was given.
    const unsigned char* d = c.lua_data_ptr;
    u16 have = 4;
    if (d == nullptr || !os::probeRead(d, 4)) {
        SLI_TRACE(TRC_ERROR, "CLUAD", "Sense pointer %p cannot be read", static_cast<const void*>(d));
        d = exitCode == EXIT_BIND ? scb->pool->bindImage : read->common.lua_data_ptr;
        have = exitCode == EXIT_BIND ? kBindImageSize : read->common.lua_max_length;
    }
    u32 s = 0;
    for (int i = 0; i < 4; ++i) s = (s << 8) | (i < have && d != nullptr ? d[i] : 0);
    *sense = s;
    return 0;
}
