/*
 * Settles which label a command acts on: a given `label` wins, one that cannot be read is an
 * error, and only an absent one falls back to the calling window.
 */
#include "framework/ipc/target_label.hpp"

#include <fmt/format.h>

#include "framework/command_args.hpp"

namespace vaxo {

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

Result<std::string> target_label(const Invocation& call, std::string_view command) {
  auto named = CommandArgs(command, call.args).optional_string("label");
  if (!named) return err(named.error());
  // Two layers: the outer result tells whether decoding worked, the inner optional whether a label
  // was given.
  if (*named) return std::move(**named);
  if (!call.window) return err("the calling window is unknown");
  return call.window->label();
}

}  // namespace vaxo
