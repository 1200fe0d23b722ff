// DllMain of korvan.dll hands the loader's notifications to DllEntryPoint.
#include <windows.h>

extern "C" int __stdcall DllEntryPoint(void* module, unsigned reason, void* reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return DllEntryPoint(module, reason, reserved);
}
