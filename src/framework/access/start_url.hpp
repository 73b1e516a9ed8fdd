#pragma once
// Which URL a configured window opens. Platform-free.

#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

// True when `url` starts with a URL scheme ("https:", "app:"); otherwise it is a
// path of the built-in content ("index.html").
bool has_url_scheme(std::string_view url);

// The URL of a path of the built-in content: "index.html" -> "app://localhost/index.html".
std::string app_content_url(std::string_view path);

// The URL a window opens. An absolute URL opens as given. A path of the
// built-in content opens from the app scheme, except in a development build:
// there it opens `dev_env` (the VAXO_DEV_URL environment variable) when that
// is set and not empty, else `dev_default`. A release build ignores both.
std::string choose_window_url(std::string_view configured, bool development, std::optional<std::string_view> dev_env,
                              std::string_view dev_default);

// The same for this build: VAXO_DEVELOPMENT decides, VAXO_DEV_URL is read from
// the environment only in a development build.
std::string window_url_for_this_build(std::string_view configured);

}  // namespace vaxo
