#pragma once
// Runs a short-lived helper program to completion: found on PATH, started
// without a shell in a session of its own, stdin and stdout on /dev/null,
// stderr shared with ours, waited for by its own pid within a time limit
// (past it, the helper is killed).

#include <chrono>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

// The helper's exit status. Errors: "<program> was not found", other spawn
// failures with the OS error, "<program> did not finish in time",
// "<program> was ended by signal N".
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace vaxo
