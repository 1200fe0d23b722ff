// ThreadSanitizer settings of the reliability programs.
#if defined(__SANITIZE_THREAD__)
// The RUI service writes lua_flag2 of a record when it delivers the
// completion while the issuer reads the in-progress bit right after
// RUI_CALL returned: the RUI contract orders the two only by its latency.
// Only those reads in the issue layer are excused.
// A memory probe puts the byte it checks back as it was (through a pipe's
// read(2), which ThreadSanitizer sees in its interceptor; the
// process_vm_writev the probe uses for longer ranges does the same unseen):
// two threads issuing one record at once both probe its first byte.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:handOff\nrace:issueRuiWrite\nrace:issueRuiUserInit\nrace_top:writeInProgress\n"
           "race:probePipeOne\n";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "history_size=7:die_after_fork=0";
}
#endif
