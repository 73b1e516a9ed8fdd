#pragma once
// The framework's "event" commands: a page's listeners and the events a page
// sends. Platform-free.
//
//   listen {event}                    the calling document listens to `event`
//   unlisten {event}                  and stops
//   emit {event, payload?}            to the listeners of every window
//   emit_to {target, event, payload?} to the listeners of window `target`
//
// A page's event reaches only the pages whose current document is admitted
// to listen (the admission check of "plugin:event|listen" on its committed
// URL); it never reaches the program's own listeners, so a page cannot pose
// as the program.

#include <memory>

#include "framework/host/app.hpp"

namespace vaxo {

std::shared_ptr<Plugin> event_plugin(AdmissionCheck admission);

// The `event` argument of the listener commands (also the app group's pair).
// Names are 1 to 256 characters of letters, digits, "-", "/", ":" and "_".
Result<std::string> event_name_argument(const Invocation& call, std::string_view command);

// Adds or removes the calling document's listener named by `event`; answers null.
void change_page_listener(Invocation& call, std::string_view command, bool listen);

}  // namespace vaxo
