/*
 * Turns a process's output, exit code or error into one compact JSON object and sends it on a
 * channel. send_stream_event builds the text with stream_event_json, which quotes strings through
 * append_json_string.
 */
#include "bridge/stream_event.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Escapes one valid UTF-8 text. Runs without special characters are copied whole.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the bytes not yet copied; each escape flushes what precedes it and moves this past
  // the escaped byte.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The unsigned cast matters: bytes of 0x80 and up must pass unescaped, and as signed values
    // they would fall below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (utf8_valid(text)) {
    append_escaped(out, text);
  } else {
    // Invalid bytes are replaced first, because a JSON text must be valid UTF-8.
    append_escaped(out, utf8_lossy(text));
  }
  out.push_back('"');
}

std::string stream_event_json(const StreamEvent& event) {
  std::string out;
  // The 40 covers the fixed parts, 29 bytes for an error with its quotes and brace; escapes may
  // still make the text grow.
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

bool send_stream_event(Channel& channel, const StreamEvent& event) { return channel.send(stream_event_json(event)); }

}  // namespace vaxo
