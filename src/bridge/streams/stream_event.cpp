/*
 * Builds the JSON text of stream events by hand and sends it on a channel. Whole events go through
 * stream_event_json, while process output has a direct path that decodes and escapes each read
 * straight into the caller's buffer. That path keeps its decoder between calls, so reads must be
 * passed in pipe order.
 */
#include "bridge/streams/stream_event.hpp"

#include <fmt/format.h>

#include "support/utf8_json.hpp"

namespace vaxo {

namespace {

// Unlike the literals in stream_event_json, these prefixes include the opening quote of "data",
// because the decoder appends only the escaped characters.
constexpr std::string_view kStdoutEventPrefix = R"({"type":"stdout","data":")";
constexpr std::string_view kStderrEventPrefix = R"({"type":"stderr","data":")";
constexpr std::string_view kOutputEventSuffix = "\"}";

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped_lossy(out, text);
  out.push_back('"');
}

std::string stream_event_json(const StreamEvent& event) {
  std::string out;
  // 40 covers the fixed parts: the longest exit event, with code -2147483648, takes 26 + 11 + 1 =
  // 38 characters. Escaping may still make the text grow.
  out.reserve(event.text.size() + 40);
  switch (event.kind) {
    case StreamEvent::Kind::Stdout:
      out.append(R"({"type":"stdout","data":)");
      append_json_string(out, event.text);
      break;
    case StreamEvent::Kind::Stderr:
      out.append(R"({"type":"stderr","data":)");
      append_json_string(out, event.text);
      break;
    case StreamEvent::Kind::Exit:
      out.append(R"({"type":"exit","exitCode":)");
      out.append(fmt::format("{}", event.exit_code));
      break;
    case StreamEvent::Kind::Error:
      out.append(R"({"type":"error","message":)");
      append_json_string(out, event.text);
      break;
  }
  out.push_back('}');
  return out;
}

bool stream_output_event_json(StreamEvent::Kind kind, Utf8StreamState& decoder, std::string_view bytes,
                              std::string& out) {
  const std::string_view prefix = kind == StreamEvent::Kind::Stderr ? kStderrEventPrefix : kStdoutEventPrefix;
  // One allocation for plain text: the escaping writes within it (it asks
  // for an eighth more than the text and room for one escaped block).
  out.reserve(prefix.size() + bytes.size() + bytes.size() / 8 + 256);
  out.assign(prefix);
  // On false, out already holds the prefix without its closing, so the caller must not send it.
  if (!decode_utf8_stream_chunk_json_into(decoder, bytes, out)) return false;
  out.append(kOutputEventSuffix);
  return true;
}

bool send_stream_event(Channel& channel, const StreamEvent& event) { return channel.send(stream_event_json(event)); }

SendResult send_stream_event(Channel& channel, const StreamEvent& event, const SendInterrupt& interrupt) {
  return channel.send_interruptible(stream_event_json(event), interrupt);
}

}  // namespace vaxo
