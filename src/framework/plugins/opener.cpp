#include "framework/plugins/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/descriptor_limit.hpp"
#include "platform/glib_ref.hpp"

namespace vaxo {

namespace {

std::mutex g_override_mutex;
std::function<Status(const std::string&)> g_override;

// The desktop's default handler for `uri`, found as GIO finds it for
// g_app_info_launch_default_for_uri: by the URI's scheme, else by the file
// it names.
GObjectPtr<GAppInfo> default_handler(const std::string& uri) {
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  if (scheme && *scheme) {
    if (GAppInfo* found = g_app_info_get_default_for_uri_scheme(scheme.get())) return GObjectPtr<GAppInfo>(found);
  }
  GObjectPtr<GFile> file(g_file_new_for_uri(uri.c_str()));
  return GObjectPtr<GAppInfo>(g_file_query_default_handler(file.get(), nullptr, nullptr));
}

Status launch_with_gio(const std::string& uri) {
  GErrorPtr error;
  // A handler we start ourselves gets the descriptor limit the program was
  // started with, not the one it raised for itself, as commands and terminals
  // do; GIO's own launch has no way to set it. (A D-Bus-activated handler is
  // started by the bus, with the bus's limit.)
  GObjectPtr<GAppInfo> handler = default_handler(uri);
  if (handler && G_IS_DESKTOP_APP_INFO(handler.get())) {
    std::optional<rlimit> limit = child_descriptor_limit();
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    if (g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris, nullptr,
                                                  G_SPAWN_SEARCH_PATH, limit ? set_child_descriptor_limit : nullptr,
                                                  limit ? &*limit : nullptr, nullptr, nullptr, error.out()))
      return {};
    return err(error ? error->message : "could not open the URL");
  }
  // No handler found here (or one of another kind): GIO's own way, which also
  // asks the desktop portal inside a sandbox.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) return {};
  return err(error ? error->message : "could not open the URL");
}

Status launch(const std::string& uri) {
  std::function<Status(const std::string&)> launcher;
  {
    std::lock_guard lock(g_override_mutex);
    launcher = g_override;
  }
  return launcher ? launcher(uri) : launch_with_gio(uri);
}

}  // namespace

void open_externally(std::string uri, OpenerDone done) {
  std::thread([uri = std::move(uri), done = std::move(done)] {
    Status result = launch(uri);
    if (done) done(std::move(result));
  }).detach();
}

Status open_externally_and_wait(const std::string& uri) { return launch(uri); }

OpenerOverride::OpenerOverride(std::function<Status(const std::string&)> launcher) {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(launcher);
}

OpenerOverride::~OpenerOverride() {
  std::lock_guard lock(g_override_mutex);
  g_override = nullptr;
}

}  // namespace vaxo
