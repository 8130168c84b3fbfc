// Read by LeakSanitizer in sanitized builds of the window and its tests. Fontconfig, under Qt's
// font database, keeps caches for the life of the process and never frees them, and libdbus (the
// desktop bus Qt and the audio client open) keeps a buffer past the end of the process; neither
// is a leak of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
