#pragma once
// The two ends of the page bridge that belong to no window: the script the
// main window's top frame receives at document start, and the parsing of what
// that script posts back. Platform-free.
//
// Page -> program: one string per message, "<invoke key, 64 hex>\n" and then
// either {"hello": nonce, "extension": bool} (a new document asks for its
// generation token, and says whether its bridge registered with the page
// extension) or a call as three JSON texts on their own lines: the envelope
// {"t": token, "id": N}, the command key (a JSON string) and the arguments. A
// call whose envelope can be read is always answered, even when its command
// key or its arguments cannot be decoded (nesting over 128, a lone surrogate).
// Program -> page: scripts built by the outbox (see outbox.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace vaxo {

// Name of the script message handler (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kScriptMessageHandler = "vaxoDesktopIpc";

// The registration the page extension offers a main-frame document at its start.
inline constexpr std::string_view kPageExtensionPort = "__DESKTOP_PORT__";

// The per-launch invoke key: 32 random bytes, as 64 lowercase hex characters.
std::string new_invoke_key();

// The page API (window.__DESKTOP__) with the invoke key built in.
std::string bridge_script(std::string_view invoke_key);

struct WrongKey {};
struct Malformed {
  std::string reason;
};
struct Hello {
  std::string nonce;
  bool extension = false;
};
struct Call {
  std::string token;
  std::uint64_t id = 0;
  std::optional<std::string> command;  // absent: the call is answered with an error
  Json args;
  // What could not be decoded; the call is rejected with this text.
  std::optional<std::string> fault;
};
using PageMessage = std::variant<WrongKey, Malformed, Hello, Call>;

// The key is compared (in constant time) before anything else is looked at.
PageMessage parse_page_message(std::string_view raw, std::string_view invoke_key);

}  // namespace vaxo
