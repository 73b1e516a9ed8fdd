#pragma once
// Every load the main window starts, and the end of its web process, opens a
// new page generation: streamed commands of the older page are asked to stop,
// and the handler does not wait.

#include <string_view>

#include "bridge/streams/stream_lifecycle.hpp"

namespace vaxo {

// `label` and `started` describe the page-load event. A main-window load start
// asks every streamed command of the older page to stop; other events change
// nothing.
void on_page_load(StreamLifecycle* lifecycle, std::string_view label, bool started);

// The main window's web process ended: its document is gone, so its streamed
// commands stop as on a page replacement (the window then loads its page again).
void on_web_process_ended(StreamLifecycle* lifecycle, std::string_view label);

}  // namespace vaxo
