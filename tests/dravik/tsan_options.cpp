// ThreadSanitizer settings of the dravik tests.
#if defined(__SANITIZE_THREAD__)
// A test forks while sessions run on other threads, and the child starts
// a service of its own (new threads), as the forked child of a real
// application does.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif
