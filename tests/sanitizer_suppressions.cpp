// Suppressions for the sanitizer builds, linked into every test program. Only
// third-party libraries appear here; a finding in our own code is a fault.
extern "C" {

// The leak checker runs at exit. The web engine's JavaScript runtime,
// fontconfig and libdbus (under the accessibility bridge) keep process-lifetime
// caches (atom strings, font sets, connections) that they never free; it would
// report them for every test that opened a web view. GLib's own start-up
// allocation (made while the libraries are loaded, before main, hence
// _dl_init) is dropped by GLib once GTK's file chooser reloads the user folders.
__attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:_dl_init\n";
}

// ThreadSanitizer sees only instrumented code. GLib and GIO synchronise their
// own worker threads (the GDBus worker, the main-context wake-ups) with
// futexes and atomics it cannot see, so it reports races inside them that are
// not there.
__attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n";
}

}  // extern "C"
