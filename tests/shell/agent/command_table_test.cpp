// The dispatcher's command table against the program's permissions and the
// access table: a command with a row but no permission would be refused "not
// allowed by ACL" at run time, and a permitted command with no row "not found".

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "config/access_table.hpp"
#include "config/permissions.hpp"
#include "config/service.hpp"
#include "shell/agent/dispatch.hpp"

namespace vaxo {
namespace {

// Command name to the program permissions that allow it.
std::map<std::string, std::set<std::string>> command_table_permitted_commands() {
  std::map<std::string, std::set<std::string>> permitted;
  const ManifestMap manifests = build_manifests();
  for (const auto& [id, entry] : manifests.at(std::string(kAppManifestKey)).permissions) {
    for (const std::string& command : entry.commands_allow) permitted[command].insert(id);
  }
  return permitted;
}

TEST(CommandTable, EveryRowIsAllowedByItsOwnPermissionInEachContextOfTheMainWindow) {
  const auto permitted = command_table_permitted_commands();
  const std::string service = std::string(service_origin()) + "/chat";
  std::set<std::string_view> seen;
  for (const DesktopCommandEntry& row : desktop_command_entries()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(seen.insert(row.name).second) << "two rows";
    // Exactly the permission the row names allows it, and no other.
    auto it = permitted.find(std::string(row.name));
    if (it == permitted.end()) {
      ADD_FAILURE() << "no program permission allows this command";
      continue;
    }
    EXPECT_EQ(it->second, std::set<std::string>{std::string(row.permission)});
    for (const std::string& url : {std::string("app://localhost/index.html"), std::string("http://localhost:3000/"),
                                   service}) {
      const Admission admission = admit_ipc_call("main", row.name, url);
      EXPECT_TRUE(admission.admitted()) << url << ": " << admission.refusal.value_or("");
      EXPECT_FALSE(admission.route.to_plugin);
      EXPECT_EQ(admission.route.command, row.name);
    }
    EXPECT_FALSE(admit_ipc_call("vaxo-chat", row.name, service).admitted());
  }
}

TEST(CommandTable, EveryCommandThatAPermissionOrTheAccessTableNamesHasARow) {
  std::set<std::string> rows;
  for (const DesktopCommandEntry& row : desktop_command_entries()) rows.emplace(row.name);
  for (const auto& [command, ids] : command_table_permitted_commands()) {
    EXPECT_TRUE(rows.contains(command)) << command << " is permitted but has no row";
  }
  for (const auto& [key, rules] : access_table().allow_rules) {
    if (key.starts_with("plugin:")) continue;
    EXPECT_TRUE(rows.contains(key)) << key << " is admitted but has no row";
  }
}

}  // namespace
}  // namespace vaxo
