#include "framework/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "framework/main_context.hpp"

namespace vaxo {

namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // No exception may cross into GLib; posted work reports its own failures.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_context(GMainContext* context, std::function<void()> fn) {
  // An idle source attached to the context, not g_main_context_invoke: the
  // latter runs the function on the calling thread when that thread can
  // acquire the context (the main loop between iterations), and GTK objects
  // must only ever be touched by the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(source, context);
  g_source_unref(source);
}

void post_to_main_thread(std::function<void()> fn) { post_to_context(g_main_context_default(), std::move(fn)); }

}  // namespace vaxo
