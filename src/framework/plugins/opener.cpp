#include "framework/plugins/opener.hpp"

#include <gio/gio.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/glib_ref.hpp"

namespace vaxo {

namespace {

std::mutex g_override_mutex;
std::function<Status(const std::string&)> g_override;

Status launch_with_gio(const std::string& uri) {
  GErrorPtr error;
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
