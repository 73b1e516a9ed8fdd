/*
 * Takes one raw message from a page, parses it, and drops it, answers a hello or carries a call
 * through to a command. A call passes its checks in a fixed order, each failure ending the road
 * with a return, and then becomes an Invocation for a plugin or the program's handler. Replies,
 * channels and event listening go back through closures that hold the outbox weakly and carry the
 * document's generation number, so a command may outlive the page that called it.
 */
#include "framework/host/dispatcher.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <exception>

#include "framework/access/admission.hpp"
#include "framework/ipc/page_bridge.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

// What a command gets for a channel of a page that is already gone.
class ClosedChannel final : public Channel {
 public:
  explicit ClosedChannel(std::uint32_t id) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  bool send(std::string) override { return false; }

 private:
  std::uint32_t id_;
};

void dispatch_call(App& app, const DispatchRules& rules, const PageSource& source, Call call) {
  const std::shared_ptr<Outbox>& outbox = source.outbox;
  if (!outbox) return;
  const auto generation = outbox->current();
  // The lengths are compared first because sodium_memcmp reads the same number of bytes from both
  // buffers; a shorter token would be read past its end.
  if (call.token.size() != generation.token.size() ||
      sodium_memcmp(call.token.data(), generation.token.data(), call.token.size()) != 0) {
    // Sent by a document that has been replaced; it is judged by nothing and answered never.
    log::debug(kLogTarget, "Dropped an IPC call of a replaced document in window {}", source.label);
    return;
  }
  const std::uint64_t g = generation.number;
  const std::uint64_t id = call.id;
  std::weak_ptr<Outbox> weak = outbox;
  const std::string command = call.command.value_or("");
  Responder responder(
      command,
      [weak, g, id](bool ok, std::string text) {
        if (auto o = weak.lock()) o->post_reply(g, id, ok, std::move(text));
      },
      [weak, g] {
        auto o = weak.lock();
        return o && o->wants(g);
      });
  if (!call.command) {
    log::warn(kLogTarget, "Rejected an IPC call in window {}: {}", source.label,
              call.fault.value_or("no command name"));
    responder.reject(call.fault.value_or("invalid IPC call: the command name is missing"));
    return;
  }

  // Without a committed URL there is nothing to judge the call by, so it is refused with the
  // access error.
  Result<std::vector<std::uint64_t>> admitted =
      source.committed_url ? rules.admission(source.label, command, *source.committed_url)
                           : err(not_allowed_by_acl(command));
  if (!admitted) {
    responder.reject(admitted.error());
    return;
  }
  // Looked at only after admission, so a caller without access gets the admission error and not
  // details about its arguments.
  if (call.fault) {
    log::warn(kLogTarget, "Rejected an IPC call in window {}: {}", source.label, *call.fault);
    responder.reject(*call.fault);
    return;
  }

  Invocation invocation;
  invocation.command = command;
  invocation.args = std::move(call.args);
  invocation.window = source.window;
  // Once the outbox is gone the command still gets a channel object, whose send() returns false,
  // and needs no null check.
  invocation.channels = [weak, g, id](std::uint32_t channel_id) -> ChannelRef {
    if (auto o = weak.lock()) return o->channel(g, channel_id, id);
    return std::make_shared<ClosedChannel>(channel_id);
  };
  invocation.responder = responder;
  invocation.page_listener = [weak, g](const std::string& event, bool listen) {
    auto o = weak.lock();
    if (!o) return false;
    if (listen) return o->listen(g, event);
    o->unlisten(g, event);
    return true;
  };
  invocation.document = g;
  invocation.scopes = std::move(*admitted);

  try {
    // The plugin gets only the CMD part of "plugin:NAME|CMD". False from either invoke means the
    // command is unknown, which is rejected here; a command that fails in its own way must return
    // true and settle through the responder.
    if (auto target = split_plugin_command(command)) {
      std::shared_ptr<Plugin> plugin = app.plugin(target->plugin);
      if (!plugin) {
        responder.reject(plugin_not_found(target->plugin));
      } else if (!plugin->invoke(app, target->command, invocation)) {
        responder.reject(command_not_found(target->command));
      }
    } else if (!rules.invoke || !rules.invoke(app, invocation)) {
      responder.reject(command_not_found(command));
    }
  } catch (const std::exception& e) {
    // An exception thrown while invoke runs becomes a rejection, so the page gets an answer and
    // nothing unwinds into the caller.
    responder.reject(std::string(e.what()));
  } catch (...) {
    responder.reject(fmt::format("Command {} failed", command));
  }
}

}  // namespace

void dispatch_page_message(App& app, const DispatchRules& rules, const PageSource& source, std::string_view raw) {
  PageMessage message = parse_page_message(raw, rules.invoke_key);
  if (std::holds_alternative<WrongKey>(message)) {
    // Frames of other origins reach the same handler; they never get an answer.
    log::warn(kLogTarget, "Dropped an IPC message in window {} that did not carry the invoke key", source.label);
  } else if (auto* bad = std::get_if<Malformed>(&message)) {
    log::warn(kLogTarget, "Dropped a malformed IPC message in window {}: {}", source.label, bad->reason);
  } else if (auto* hello = std::get_if<Hello>(&message)) {
    if (source.outbox) {
      if (!hello->extension && rules.extension_missing) rules.extension_missing();
      source.outbox->post_hello(hello->nonce, hello->extension);
    }
  } else if (auto* call = std::get_if<Call>(&message)) {
    dispatch_call(app, rules, source, std::move(*call));
  }
}

}  // namespace vaxo
