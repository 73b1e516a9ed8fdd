#include "shell/command_line.hpp"

#include "config/main_window.hpp"
#include "config/package_identity.hpp"
#include "shell/update/update_restart.hpp"

namespace vaxo {

std::string printed_version() {
  auto parsed = parse_semver(kVersionText);
  return parsed ? parsed->to_string() : std::string(kVersionText);
}

std::optional<int> run_without_window(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() < 2) return std::nullopt;
  const std::string& first = args[1];
  if (first == "--version") {
    out << printed_version() << "\n";
    return 0;
  }
  if (first == "--help") {
    out << "Usage: " << (args[0].empty() ? "vaxo_security_desktop" : args[0]) << " [LINK]\n"
        << "Opens " << kProductName << " Desktop; a vevozir:// sign-in link is handed to the running instance.\n"
        << "  --version  print the version and exit\n"
        << "  --help     print this help and exit\n";
    return 0;
  }
  if (first == kWatchUpdateArgument) {
    if (args.size() != 4) return 2;
    return watch_update_restart(args[2], args[3]);
  }
  return std::nullopt;
}

}  // namespace vaxo
