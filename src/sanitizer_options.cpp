// The sanitizers' default options, in core so that every binary of a checked build has them.
#ifdef READPREP_SANITIZER
// Checked builds: a sanitizer's report must not pass for one of our own fatal errors (status 1),
// and TSan looks only at this project's code: libstdc++ and the test framework are not
// instrumented. Any of these can still be overridden through the *SAN_OPTIONS variables.
extern "C" const char* __asan_default_options() { return "exitcode=86"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
extern "C" const char* __tsan_default_options() {
  return "exitcode=86:ignore_noninstrumented_modules=1";
}
#endif
