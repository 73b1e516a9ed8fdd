#pragma once
// Every load the main window starts opens a new page generation: streamed
// commands of the older page are asked to stop, and the handler does not wait.

#include <string_view>

#include "bridge/streams/stream_lifecycle.hpp"

namespace vaxo {

// `label` and `started` describe the page-load event. A main-window load start
// asks every streamed command of the older page to stop; other events change
// nothing.
void on_page_load(StreamLifecycle* lifecycle, std::string_view label, bool started);

}  // namespace vaxo
