// The library's load and unload work (DllEntryPoint calls it).
#pragma once

// Process attach/detach work of the library entry routine: trace control,
// library lock, DEFAULT_RU_SIZE and the state machines' settings. Attach is
// idempotent.
void sliProcessAttach();
void sliProcessDetach();
