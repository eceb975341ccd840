// fontconfig loses a few hundred bytes while it loads its configuration and
// keeps its caches for the life of the process; LeakSanitizer would report
// both at the end of every test program that draws text. A test program
// that draws text links this object. Weak, so that a program that also
// links another definition (the form library's, which says the same) gets
// one of them and no clash.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
