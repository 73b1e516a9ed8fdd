// Sanitizer builds: the web engine's JavaScript runtime and fontconfig keep
// process-lifetime caches (atom strings, font sets) that they never free; the
// leak checker would report them at exit for every test that opened a web view.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\n";
}
