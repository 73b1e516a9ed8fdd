#pragma once
// StreamEvent: one message on a streamed command's "onEvent" channel, a compact
// JSON object with exactly two members, "type" first:
//   {"type":"stdout","data":"..."}   {"type":"stderr","data":"..."}
//   {"type":"exit","exitCode":0}     {"type":"error","message":"..."}
// Strings escape the quotation mark, the backslash and control characters
// below 0x20; every other character, non-ASCII included, is written as it is.
// Bytes that are not valid UTF-8 are written as U+FFFD, never refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/channel.hpp"
#include "support/utf8_stream.hpp"

namespace vaxo {

struct StreamEvent {
  enum class Kind { Stdout, Stderr, Exit, Error };
  Kind kind = Kind::Exit;
  std::string text;           // Stdout/Stderr: "data"; Error: "message"
  std::int32_t exit_code = 0;  // Exit: "exitCode"

  static StreamEvent stdout_data(std::string data) { return {Kind::Stdout, std::move(data), 0}; }
  static StreamEvent stderr_data(std::string data) { return {Kind::Stderr, std::move(data), 0}; }
  static StreamEvent exit(std::int32_t code) { return {Kind::Exit, {}, code}; }
  static StreamEvent error(std::string message) { return {Kind::Error, std::move(message), 0}; }
};

// An exit status read as a signed 32-bit number (2^31 and above come out negative).
constexpr std::int32_t stream_exit_code(std::uint32_t status) { return static_cast<std::int32_t>(status); }

// Appends `text` to `out` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);

// The event's JSON text.
std::string stream_event_json(const StreamEvent& event);

// The stdout or stderr event (by `kind`) for one read of output, written into
// `out` as the bytes are decoded with the pipe's `decoder`: the same text as
// stream_event_json() of the decoded chunk, without building it first. False
// (and `out` unusable) when the read completes no character.
bool stream_output_event_json(StreamEvent::Kind kind, Utf8StreamState& decoder, std::string_view bytes,
                              std::string& out);

// Serialises the event and sends it; false when the channel could not deliver it.
bool send_stream_event(Channel& channel, const StreamEvent& event);
// The same, giving up a wait for channel room when `interrupt` asks for it.
SendResult send_stream_event(Channel& channel, const StreamEvent& event, const SendInterrupt& interrupt);

}  // namespace vaxo
