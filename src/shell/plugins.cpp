#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "config/access_table.hpp"
#include "framework/access/admission.hpp"
#include "framework/command_args.hpp"
#include "framework/plugins/dialog_plugin.hpp"
#include "framework/plugins/file_manager.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/access/opener_scope.hpp"
#include "shell/sign_in/deep_link_plugin.hpp"
#include "shell/sign_in/desktop_auth.hpp"
#include "shell/agent/os_info.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Operating-system facts for the page, read from the running system.
class OsPlugin : public Plugin {
 public:
  std::string name() const override { return "os"; }
  bool invoke(App&, const std::string& command, Invocation& call) override {
    if (command == "platform") call.responder.resolve("linux");
    else if (command == "family") call.responder.resolve("unix");
    else if (command == "arch") call.responder.resolve(std::string(desktop_arch()));
    else if (command == "os_type") call.responder.resolve("linux");
    else if (command == "exe_extension") call.responder.resolve("");
    else if (command == "version") call.responder.resolve(kernel_release().value_or(""));
    else if (command == "hostname") call.responder.resolve(hostname_or_null());
    else if (command == "locale") call.responder.resolve(tag_or_null());
    else return false;
    return true;
  }

 private:
  // The C and POSIX locales name no language: null.
  static Json tag_or_null() {
    std::optional<std::string> tag = user_language_tag();
    return tag ? Json(std::move(*tag)) : Json(nullptr);
  }
  static Json hostname_or_null() {
    std::optional<std::string> name = host_name();
    return name ? Json(std::move(*name)) : Json(nullptr);
  }
};

// Exit and restart run the program's ordered exit.
class ProcessPlugin : public Plugin {
  // The status to exit with: "code" when the system can carry it (0 to 255),
  // else 1, so that a failure is never reported as success.
  static int exit_code(const Json& args) {
    const Json* code = find_field(args, "code", true);
    if (!code) return 0;
    if (auto value = json_as_i64(*code); value && *value >= 0 && *value <= 255) return static_cast<int>(*value);
    log::warn(kLogTarget, "Exit code {} cannot be carried by this system; exiting with status 1", dump_json(*code));
    return 1;
  }

 public:
  std::string name() const override { return "process"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "exit") {
      call.responder.resolve(nullptr);
      app.exit(exit_code(call.args));
      return true;
    }
    if (command == "restart") {
      call.responder.resolve(nullptr);
      app.restart();
      return true;
    }
    return false;
  }
};

// Launches a URL with the desktop's default handler, never through a shell.
void launch_default(const std::string& url, const Responder& responder) {
  open_externally(url, [responder](Status launched) {
    if (launched) responder.resolve(nullptr);
    else responder.reject(launched.error());
  });
}

// "open" honours the shell scope: http and https only.
class ShellPlugin : public Plugin {
 public:
  std::string name() const override { return "shell"; }
  bool invoke(App&, const std::string& command, Invocation& call) override {
    if (command != "open") return false;
    const CommandArgs args(command, call.args);
    auto path = args.string("path");
    if (!path) {
      call.responder.reject(path.error());
      return true;
    }
    auto with = args.optional_string("with");
    if (!with) {
      call.responder.reject(with.error());
      return true;
    }
    if (Status ok = check_shell_open(access_table(), call.scopes, *path, *with); !ok) {
      call.responder.reject(ok.error());
      return true;
    }
    launch_default(*path, call.responder);
    return true;
  }
};

// The page cannot drive the updater: installation goes only through the
// Help menu's flow and the update gate.
class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  bool invoke(App&, const std::string&, Invocation&) override { return false; }
};

// "open_url" checks the opener scope before anything is launched;
// "reveal_item_in_dir" shows a path in the file manager.
class OpenerPlugin : public Plugin {
 public:
  std::string name() const override { return "opener"; }
  bool invoke(App&, const std::string& command, Invocation& call) override {
    if (command == "reveal_item_in_dir") {
      reveal(call);
      return true;
    }
    if (command != "open_url") return false;
    const CommandArgs args(command, call.args);
    auto url = args.string("url");
    if (!url) {
      call.responder.reject(url.error());
      return true;
    }
    auto with = args.optional_string("with");
    if (!with) {
      call.responder.reject(with.error());
      return true;
    }
    if (Status ok = check_open_url(access_table(), *url, *with); !ok) {
      call.responder.reject(ok.error());
      return true;
    }
    launch_default(*url, call.responder);
    return true;
  }

 private:
  static void reveal(const Invocation& call) {
    auto path = CommandArgs("reveal_item_in_dir", call.args).string("path");
    if (!path) {
      call.responder.reject(path.error());
      return;
    }
    if (!path->starts_with('/')) {
      call.responder.reject(invalid_argument_error("reveal_item_in_dir", "path", "expected an absolute path"));
      return;
    }
    // D-Bus and the opener may wait: off the main thread.
    std::thread([path = std::move(*path), responder = call.responder] {
      Status shown = reveal_item_in_dir(path);
      if (shown) responder.resolve(nullptr);
      else responder.reject(shown.error());
    }).detach();
  }
};

}  // namespace

std::vector<std::shared_ptr<Plugin>> desktop_plugins(std::shared_ptr<SingleInstance> instance) {
  return {
      std::make_shared<OsPlugin>(),
      std::make_shared<ProcessPlugin>(),
      std::make_shared<ShellPlugin>(),
      std::make_shared<UpdaterPlugin>(),
      desktop_deep_link_plugin(),
      std::make_shared<OpenerPlugin>(),
      dialog_plugin(),
      sign_in_single_instance_plugin(std::move(instance)),
  };
}

}  // namespace vaxo
