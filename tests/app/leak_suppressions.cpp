// Read by LeakSanitizer in sanitized builds. Fontconfig, under Qt's font database, keeps caches
// for the life of the process and never frees them; that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
