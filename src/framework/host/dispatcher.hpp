#pragma once
// The dispatcher: one message from a window's page bridge to the command that
// answers it. The road, in order:
//   1. the invoke key: a message without it is dropped and never answered
//      (frames of other origins reach the same handler);
//   2. a hello is answered with the bridge's greeting;
//   3. the document generation: a call of a replaced document is dropped;
//   4. admission, judged by the window's committed main-frame URL, never by
//      anything the message says; a call without a name is refused first;
//   5. a call whose arguments could not be read is refused with that fault;
//   6. routing: "plugin:NAME|CMD" goes to plugin NAME, anything else to the
//      program's handler; an unknown plugin or command is refused.
// Every call that passes the key and the generation settles: an exception a
// command throws rejects it. GTK-free; the window side supplies a PageSource.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/host/app.hpp"
#include "framework/ipc/outbox.hpp"

namespace vaxo {

// The window a message came from.
struct PageSource {
  std::string label;
  std::shared_ptr<Outbox> outbox;            // null when the window has no bridge
  std::optional<std::string> committed_url;  // absent before the first commit
  CallingWindowRef window;
};

// What the dispatcher judges and routes by; fixed when the application is built.
struct DispatchRules {
  std::string_view invoke_key;
  const ScopedAdmissionCheck& admission;
  const InvokeHandler& invoke;  // the program's own commands; may be empty
  // Called for a hello of a page the page extension did not reach; may be empty.
  std::function<void()> extension_missing;
};

void dispatch_page_message(App& app, const DispatchRules& rules, const PageSource& source, std::string_view raw);

}  // namespace vaxo
