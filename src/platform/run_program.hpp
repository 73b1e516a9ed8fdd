#pragma once
// Runs a short-lived helper program to completion: found on PATH (or run by
// its path when the name holds a "/"), started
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

// The same, with the helper's stdout collected: at most `max_output` bytes
// ("<program> printed too much" past it). The helper's descendants that keep
// stdout open are waited for up to the time limit too.
struct ProgramOutput {
  int status = 0;
  std::string stdout_text;
};
Result<ProgramOutput> run_program_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         std::size_t max_output);

}  // namespace vaxo
