/*
 * Sorts the command line into start, help, version or refusal, and carries out whatever needs no
 * window. The reading step only classifies and has no side effects; the running step prints and
 * picks the exit status. The update watcher is recognised before either, because its argument is
 * not an ordinary option.
 */
#include "shell/command_line.hpp"

#include <algorithm>

#include "config/main_window.hpp"
#include "config/package_identity.hpp"
#include "framework/gtk/gtk_app_host.hpp"
#include "shell/update/update_restart.hpp"

namespace vaxo {

namespace {

constexpr int kUsageError = 2;  // the usual status of a command line that is wrong

LaunchRequest refused(std::string problem) { return {LaunchRequest::Kind::Refused, std::move(problem)}; }

void print_usage(std::ostream& to, const std::string& program) {
  to << "Usage: " << program << " [OPTION…] [LINK]\n"
     << "Opens " << kProductName << " Desktop; a vevozir:// sign-in link is handed to the running instance.\n"
     << "  -h, --help     print this help and exit\n"
     << "  -v, --version  print the version and exit\n"
     << "GTK's own options, such as --display=DISPLAY, are passed to GTK.\n";
}

}  // namespace

std::string printed_version() {
  // A version text that does not parse is printed as it stands.
  auto parsed = parse_semver(kVersionText);
  return parsed ? parsed->to_string() : std::string(kVersionText);
}

LaunchRequest read_command_line(const std::vector<std::string>& args, std::span<const ToolkitOption> toolkit_options) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;  // the rest are arguments, whatever they look like
    // A lone "-" and anything without a leading dash are arguments and do not stop the scan, so
    // options may follow a link.
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "-h" || arg == "--help") return {LaunchRequest::Kind::Help, {}};
    if (arg == "-v" || arg == "--version") return {LaunchRequest::Kind::Version, {}};
    // Short options cannot be combined: "-hv" matches neither test above and is refused.
    if (!arg.starts_with("--")) return refused("unknown option " + arg);
    // GTK's options, as GLib's option parser reads them: a flag alone, a value
    // after "=" or in the next argument (whatever that looks like).
    const std::string_view given = std::string_view(arg).substr(2);
    // "--display=:1" gives the name "display", 7 characters of 10, so a value was given and it is
    // ":1". Plain "--display" gives a name as long as the whole text, so the value is still to
    // come.
    const std::string name(given.substr(0, given.find('=')));
    const bool value_given = name.size() < given.size();
    auto option = std::find_if(toolkit_options.begin(), toolkit_options.end(),
                               [&](const ToolkitOption& o) { return o.name == name; });
    if (option == toolkit_options.end()) return refused("unknown option " + arg);
    if (option->value.empty()) {
      if (value_given) return refused("option --" + name + " takes no value");
      continue;
    }
    // An empty value names nothing; GTK would take "--display=" for the
    // display of the environment, and "--class=" or "--name=" literally.
    if (!value_given && ++i == args.size()) return refused("option --" + name + " needs a value");
    const std::string_view value = value_given ? given.substr(name.size() + 1) : std::string_view(args[i]);
    if (value.empty()) return refused("option --" + name + " needs a value");
  }
  // The default request is Start, reached when no option decided otherwise.
  return {};
}

std::optional<int> run_without_window(const std::vector<std::string>& args, std::ostream& out, std::ostream& errors) {
  // Tested before the general reading, which would look this argument up among the toolkit's
  // options. The four arguments are the program, this word, the PID and the path; another count
  // gives the usage status without a message.
  if (args.size() >= 2 && args[1] == kWatchUpdateArgument) {
    if (args.size() != 4) return kUsageError;
    return watch_update_restart(args[2], args[3]);
  }
  const std::string program = args.empty() || args[0].empty() ? "vaxo_security_desktop" : args[0];
  LaunchRequest request = read_command_line(args, gtk_app_host().command_line_options());
  switch (request.kind) {
    case LaunchRequest::Kind::Start:
      // No status means that the caller goes on to open the window.
      return std::nullopt;
    case LaunchRequest::Kind::Help:
      print_usage(out, program);
      return 0;
    case LaunchRequest::Kind::Version:
      out << printed_version() << "\n";
      return 0;
    case LaunchRequest::Kind::Refused:
      errors << program << ": " << request.problem << "\n";
      print_usage(errors, program);
      return kUsageError;
  }
  return std::nullopt;
}

}  // namespace vaxo
