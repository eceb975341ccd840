// Built into every executable of a sanitized build, so that each program
// and test has these options however it is started (ctest, a test that runs
// a program, a developer's own ASAN_OPTIONS, which override them one by
// one).
//
// intercept_tls_get_addr=0: the runtime of GCC 12 (and LLVM up to 16) takes
// a thread-local block of a loaded library whose address falls at 16 bytes
// into a page for the block layout of glibc before 2.25, reads the two
// words in front of it as a range, and its leak scan at exit then dies
// ("Tracer caught signal 11") once such a library was loaded and unloaded
// -- by chance in a test, every time in a program that opens and closes a
// data source. The leak scan still covers the threads' static thread-local
// storage, through which glibc reaches the dynamic blocks.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
