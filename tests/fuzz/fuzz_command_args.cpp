// The command argument readers: a page's arguments, whatever their JSON, give
// a value or an error text, never a crash; the streamed-command reader and the
// terminal readers agree with the generic reader on what a string is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "bridge/terminals/pty_commands.hpp"
#include "bridge/streams/stream_args.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/update_gate.hpp"
#include "framework/ipc/ipc.hpp"
#include "framework/command_args.hpp"
#include "support/json.hpp"

namespace {

// A channel that reports the id it was given and accepts and drops whatever is sent, so a reader
// can be handed a non-null channel with no page behind it.
class NullChannel : public vaxo::Channel {
 public:
  explicit NullChannel(std::uint32_t id) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  bool send(std::string) override { return true; }

 private:
  std::uint32_t id_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = vaxo::parse_json(input);
  if (!parsed) return 0;
  const vaxo::Json& args = *parsed;

  vaxo::CommandArgs reader("fuzz_command", args);
  for (std::string_view key : {"enabled", "path", "sessionId", "authorizationId", "message", ""}) {
    auto text = reader.string(key);
    auto flag = reader.boolean(key);
    auto value = reader.value(key);
    // The check runs one way: a typed read that succeeds needs a generic value of that same type.
    // For {"enabled":true}, string("enabled") must therefore fail, and with a non-empty error.
    if (text && (!value || !value->is_string())) std::abort();
    if (flag && (!value || !value->is_boolean())) std::abort();
    if (!text && text.error().empty()) std::abort();
  }

  if (args.is_object()) {
    // Iterating a JSON object yields its values, not its keys. The raw reference reader takes a
    // string, and get_ref would throw on another type, hence the is_string guard.
    for (const auto& value : args) {
      (void)vaxo::parse_channel_reference(value);
      if (value.is_string()) (void)vaxo::parse_channel_ref(value.get_ref<const std::string&>());
    }
  }

  // Both statics outlive one input, so state gathered by the lifecycle carries over to later
  // inputs. The gate comes first because the lifecycle is built from it.
  static vaxo::DesktopUpdateGate gate;
  static auto lifecycle = std::make_shared<vaxo::StreamLifecycle>(gate);
  auto window = std::make_shared<vaxo::FixedCallingWindow>("main", "https://app.vaxo.security/");
  vaxo::ChannelResolver channels = [](std::uint32_t id) -> vaxo::ChannelRef {
    // For example, id 7 resolves to null and id 8 to a channel, so both outcomes are reachable.
    if (id % 2) return nullptr;  // an id the page no longer owns
    return std::make_shared<NullChannel>(id);
  };
  auto stream = vaxo::execute_authorized_stream_command_args(lifecycle, window, args, channels);
  // Evaluated only after the reader succeeded; at() and get() throw if the key is missing or not a
  // string, which also ends the run.
  if (stream && (!stream->on_event || stream->authorization_id != args.at("authorizationId").get<std::string>()))
    std::abort();

  if (auto create = vaxo::decode_authorized_pty_create(args)) {
    if (create->session_id != args.at("sessionId").get<std::string>()) std::abort();
  }
  (void)vaxo::decode_authorized_pty_input(args);
  (void)vaxo::decode_authorized_pty_resize(args);
  (void)vaxo::decode_authorized_pty_kill(args);
  return 0;
}
