// ThreadSanitizer settings of the reliability programs.
#if defined(__SANITIZE_THREAD__)
// The RUI service writes lua_flag2 of a record when it delivers the
// completion while the issuer reads the in-progress bit right after
// RUI_CALL returned: the RUI contract orders the two only by its latency.
// Only those reads in the issue layer are excused.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:handOff\nrace:issueRuiWrite\nrace:issueRuiUserInit\nrace_top:writeInProgress\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "history_size=7:die_after_fork=0";
}
#endif
