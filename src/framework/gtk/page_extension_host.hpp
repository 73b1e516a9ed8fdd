#pragma once
// Internal: the program's side of the page extension (the module's own side
// and the wire format are in page_extension/page_extension.c). The module is
// carried inside the executable, so the program stays one file; at start-up
// it is installed into a private runtime folder (see platform/private_copy.hpp)
// and offered to every web content process of the context, which reads it
// from there inside WebKit's sandbox too. When that cannot be done, or a
// process does not load it, pages are served by script evaluation; either is
// logged once.

#include <webkit2/webkit2.h>

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/ipc/outbox.hpp"

namespace vaxo {

// Main thread, before anything loads in `context`. True when the module is
// installed and offered.
// Only a document that presents `invoke_key` can register with it.
bool offer_page_extension(WebKitWebContext* context, const std::string& identifier, const std::string& invoke_key);

// Logs, once per run, that a document's process did not take the module.
void note_page_extension_missing();

// Main thread: sends one batch of `view`'s outbox to its page through the
// extension; `done(delivered)` runs on the main thread when the page's process
// has handled it (delivered, or refused because the page, its document or its
// token is not the one named), or the send failed.
struct PageBatch {
  std::uint64_t page_id = 0;
  std::string token;
  std::vector<std::string> hellos;
  std::string text;  // the batch's JSON
};
void send_page_batch(WebKitWebView* view, PageBatch batch, std::function<void(bool delivered)> done);

}  // namespace vaxo
