#pragma once
// Internal: posting to a given GLib main context (the default one in the
// program; a private one in tests that show what happens to dropped work).

#include <glib.h>

#include <functional>

namespace vaxo {

void post_to_context(GMainContext* context, std::function<void()> fn);

}  // namespace vaxo
