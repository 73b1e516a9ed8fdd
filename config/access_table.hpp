#pragma once
// The program's access table: its one capability resolved against the
// compiled-in permission manifests, built once for the process, and the
// admission of a call against it.

#include <string>
#include <string_view>

#include "framework/access/access_table.hpp"
#include "framework/access/admission.hpp"

namespace vaxo {

// Pages of the local development server.
inline constexpr std::string_view kLocalDevPattern = "http://localhost:*";

std::string service_origin_for_access();  // "https://" + service host
std::string service_pattern();            // service origin + "/*"

// The program's one capability, as compiled in.
Capability program_capability();

// The compiled-in table; a fault in the compiled-in data ends the process.
AccessTable build_access_table();

// The process-wide table, built on first use and never destroyed.
const AccessTable& access_table();

// Admission against the process-wide table, for a window whose web view
// carries the window's own label.
Admission admit_ipc_call(std::string_view window_label, std::string_view command_key,
                         std::string_view committed_url);

}  // namespace vaxo
