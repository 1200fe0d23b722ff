// Loaded by the library tests; exports one function they call.
#if defined(_WIN32)
#define KVP_TESTLIB_EXPORT __declspec(dllexport)
#else
#define KVP_TESTLIB_EXPORT __attribute__((visibility("default")))
#endif

extern "C" KVP_TESTLIB_EXPORT int kvpTestAnswer(int x) { return x * 2 + 1; }
