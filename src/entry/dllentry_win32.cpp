// DllMain of korvan.dll hands the loader's notifications to DllEntryPoint.
#include <windows.h>

extern "C" int __stdcall DllEntryPoint(void* module, unsigned reason, void* reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    // At process exit (reserved set) the other threads are already gone,
    // perhaps in the middle of holding the library lock: nothing is taken
    // down then, the process's end frees it all. A FreeLibrary detach
    // (reserved null) does the full work.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
    return DllEntryPoint(module, reason, reserved);
}
