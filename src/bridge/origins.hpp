#pragma once
// The origin allow-list: the one place that decides whether a web origin
// belongs to the service. Keep-awake, notifications, sign-in callbacks, chat
// links and operation authorization all ask here.

#include <string>
#include <string_view>
#include <vector>

#include "config/service.hpp"
#include "framework/calling_window.hpp"

namespace vaxo {

// The allowed hosts: VAXO_ALLOWED_HOSTS split at "," with each item trimmed,
// empty items kept; the built-in [service host, "localhost"] when the variable
// is unset or not valid UTF-8. Read on every call.
std::vector<std::string> allowed_hosts();

// True when `origin` parses as an absolute URL whose host is listed and whose
// scheme is https, or http for "localhost". Port, path and the rest play no part.
bool is_allowed_origin(std::string_view origin);

// True when the origin of the page URL `url` is an allowed origin. Opaque
// origins ("data:", "about:", unparsable text) never pass.
bool is_allowed_page_origin(std::string_view url);

// The calling window is the main window and shows a page of an allowed origin.
bool is_trusted_main_page(const CallingWindow& window);

}  // namespace vaxo
