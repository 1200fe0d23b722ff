// The library's load and unload work on Linux: a constructor and a
// destructor of the shared object, in place of DllMain.
#include <korvan/korvan.h>

extern "C" KORVAN_EXPORT int LUA_ENTRY DllEntryPoint(void* module, unsigned reason, void* reserved);

__attribute__((constructor)) static void korvanLoad() { DllEntryPoint(nullptr, 1, nullptr); }
__attribute__((destructor)) static void korvanUnload() { DllEntryPoint(nullptr, 0, nullptr); }
