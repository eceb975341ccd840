// Leaks of the system libraries under Qt that LeakSanitizer reports at the
// end of a test process: fontconfig keeps its configuration cache for the
// process's life and never frees it. Read by LeakSanitizer from the test
// program itself.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
