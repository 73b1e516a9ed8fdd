/*
 * Answers a page's event commands through two paths. Requests to start or stop listening go to the
 * page_listener callback of the calling document, while sent events go to one named window or to
 * all windows, each delivery depending on the admission check for the URL that window shows. Both
 * paths validate the event name with event_name_argument before doing anything else.
 */
#include "framework/plugins/event_plugin.hpp"

#include <fmt/format.h>

#include "framework/command_args.hpp"
#include "framework/ipc/target_label.hpp"

namespace vaxo {

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    // Tested byte by byte, so a letter outside ASCII fails: none of its UTF-8 bytes falls in these
    // ranges.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(AdmissionCheck admission) : admission_(std::move(admission)) {}
  std::string name() const override { return "event"; }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "listen" || command == "unlisten") {
      change_page_listener(call, command, command == "listen");
    } else if (command == "emit" || command == "emit_to") {
      emit(app, command, call);
    } else {
      // The command is none of the four, and the responder has not been used.
      return false;
    }
    return true;
  }

 private:
  void emit(App& app, const std::string& command, Invocation& call) const {
    CommandArgs args(command, call.args);
    auto event = event_name_argument(call, command);
    if (!event) return call.responder.reject(event.error());
    // A missing payload is no error: the listeners get null.
    Json payload = nullptr;
    if (const Json* p = call.args.is_object() ? find_field(call.args, "payload") : nullptr) payload = *p;

    std::vector<WindowHandle> targets;
    if (command == "emit_to") {
      auto target = args.string("target");
      if (!target) return call.responder.reject(target.error());
      auto window = app.window(*target);
      if (!window) return call.responder.reject(window_not_found(*target));
      targets.push_back(*window);
    } else {
      targets = app.windows();
    }
    for (const WindowHandle& window : targets) {
      auto url = window.url();
      // A window without a URL, an empty admission function and a refusal each skip that window
      // alone. The sender is still answered null, even by emit_to when its one target was skipped,
      // so success does not mean delivery.
      if (!url || !admission_ || !admission_(window.label(), "plugin:event|listen", *url)) continue;
      app.emit_to(window.label(), *event, payload);
    }
    call.responder.resolve(nullptr);
  }

  AdmissionCheck admission_;
};

}  // namespace

Result<std::string> event_name_argument(const Invocation& call, std::string_view command) {
  auto name = CommandArgs(command, call.args).string("event");
  if (!name) return err(name.error());
  if (!valid_event_name(*name))
    return err(invalid_argument_error(command, "event",
                                      "an event name is 1 to 256 letters, digits, \"-\", \"/\", \":\" or \"_\""));
  return std::move(*name);
}

void change_page_listener(Invocation& call, std::string_view command, bool listen) {
  auto name = event_name_argument(call, command);
  if (!name) return call.responder.reject(name.error());
  // An unset callback and one that returns false give the page the same error.
  if (!call.page_listener || !call.page_listener(*name, listen))
    return call.responder.reject("the calling page is gone");
  call.responder.resolve(nullptr);
}

std::shared_ptr<Plugin> event_plugin(AdmissionCheck admission) {
  return std::make_shared<EventPlugin>(std::move(admission));
}

}  // namespace vaxo
