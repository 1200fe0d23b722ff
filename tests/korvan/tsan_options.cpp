// ThreadSanitizer settings of the session test programs.
#if defined(__SANITIZE_THREAD__)
// The RUI service writes lua_flag2 of a record when it delivers the
// completion, while the issuer reads the in-progress bit of the same record
// right after RUI_CALL returned: the RUI contract offers no ordering between
// the two. Only those reads in the issue layer are excused, and the same
// read of an application's record after SLI_CALL returned (wentInProgress).
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:handOff\nrace:issueRuiWrite\nrace:issueRuiUserInit\nrace_top:wentInProgress\n";
}
// Enough history that the issuer's side of such a report is still known.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "history_size=7";
}
#endif
