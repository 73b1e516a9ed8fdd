/*
 * Answers the page's path commands, with folder names looked up in one table and the lexical work
 * left to posix_path. PathPlugin::invoke picks the command and reads its arguments inside a body
 * that returns a Result; answer runs that body and turns its result into a single resolve or
 * reject. resolve_directory needs no page or call, so native code can use it too. The plugin keeps
 * no state between calls.
 */
#include "framework/plugins/path_plugin.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "framework/command_args.hpp"
#include "platform/folders.hpp"
#include "platform/self_process.hpp"
#include "support/posix_path.hpp"

namespace vaxo {

namespace {

// A row resolves to the base folder, then the identifier if `own` is set, then `below` if it is
// not empty. For an identifier "demo", "appLog" gives demo/logs under the state folder, while
// "fonts" gives fonts under the data folder.
struct NamedFolder {
  std::string_view name;
  UserFolder base;
  std::string_view below;  // for the program's own folders: under the identifier
  bool own = false;
};

constexpr NamedFolder kFolders[] = {
    {"home", UserFolder::Home, {}},
    {"data", UserFolder::Data, {}},
    {"config", UserFolder::Config, {}},
    {"cache", UserFolder::Cache, {}},
    {"state", UserFolder::State, {}},
    {"runtime", UserFolder::Runtime, {}},
    {"temp", UserFolder::Temp, {}},
    {"desktop", UserFolder::Desktop, {}},
    {"documents", UserFolder::Documents, {}},
    {"downloads", UserFolder::Downloads, {}},
    {"music", UserFolder::Music, {}},
    {"pictures", UserFolder::Pictures, {}},
    {"videos", UserFolder::Videos, {}},
    {"public", UserFolder::Public, {}},
    {"templates", UserFolder::Templates, {}},
    {"fonts", UserFolder::Data, "fonts"},
    {"appData", UserFolder::Data, {}, true},
    {"appConfig", UserFolder::Config, {}, true},
    {"appCache", UserFolder::Cache, {}, true},
    {"appLog", UserFolder::State, "logs", true},
};

// An identifier names one folder: no separator, not "." or "..".
bool usable_identifier(std::string_view id) {
  // The identifier is appended to a base folder as one component: ".." would lead out of it, and
  // appending an absolute path with std::filesystem replaces the base altogether.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Returns true for a rejection as well, since the command was recognised; invoke keeps false for
// names it does not know.
template <class F>
bool answer(Invocation& call, F body) {
  auto value = body();
  if (!value) {
    call.responder.reject(value.error());
  } else {
    call.responder.resolve(*value);
  }
  return true;
}

class PathPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    CommandArgs args(command, call.args);
    using R = Result<Json>;
    // `fn` may return a string or a bool (is_absolute); Json is built from either.
    auto with_path = [&](auto fn) {
      return answer(call, [&]() -> R {
        auto path = args.string("path");
        if (!path) return err(path.error());
        return Json(fn(*path));
      });
    };
    if (command == "resolve_directory") {
      return answer(call, [&]() -> R {
        auto directory = args.string("directory");
        if (!directory) return err(directory.error());
        auto folder = resolve_directory(*directory, app.config().identifier);
        if (!folder) return err(folder.error());
        return Json(*folder);
      });
    }
    if (command == "resolve" || command == "join") {
      return answer(call, [&]() -> R {
        auto paths = args.strings("paths");
        if (!paths) return err(paths.error());
        // join is answered before the working folder is read, so it still works when that folder
        // cannot be read; resolve needs it as the starting point for relative paths.
        if (command == "join") return Json(posix_path::join(*paths));
        std::string cwd = own_working_folder();
        if (cwd.empty()) return err("the working folder cannot be read");
        return Json(posix_path::resolve(*paths, cwd));
      });
    }
    if (command == "normalize") return with_path([](const std::string& p) { return posix_path::normalize(p); });
    if (command == "dirname") return with_path([](const std::string& p) { return posix_path::dirname(p); });
    if (command == "extname") return with_path([](const std::string& p) { return posix_path::extname(p); });
    if (command == "is_absolute") return with_path([](const std::string& p) { return posix_path::is_absolute(p); });
    if (command == "basename") {
      return answer(call, [&]() -> R {
        auto path = args.string("path");
        if (!path) return err(path.error());
        // Holds an optional inside a result: an error rejects the command, while an absent `ext`
        // becomes an empty suffix.
        auto ext = args.optional_string("ext");
        if (!ext) return err(ext.error());
        return Json(posix_path::basename(*path, ext->value_or("")));
      });
    }
    return false;
  }
};

}  // namespace

Result<std::string> resolve_directory(std::string_view directory, std::string_view identifier) {
  for (const NamedFolder& f : kFolders) {
    if (f.name != directory) continue;
    // Checked just for the program's own folders, so "downloads" resolves even when the identifier
    // is empty.
    if (f.own && !usable_identifier(identifier))
      return err(fmt::format("the program's identifier cannot name a folder: \"{}\"", identifier));
    auto base = user_folder(f.base);
    if (!base) return err(fmt::format("the {} folder is not defined on this system", directory));
    std::filesystem::path out = *base;
    if (f.own) out /= std::string(identifier);
    if (!f.below.empty()) out /= std::string(f.below);
    return out.string();
  }
  return err(fmt::format("unknown directory: {}", directory));
}

std::shared_ptr<Plugin> path_plugin() { return std::make_shared<PathPlugin>(); }

}  // namespace vaxo
