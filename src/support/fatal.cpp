/*
 * Sends the line and its newline in one fwrite, then flushes by hand because _exit skips that.
 */
#include "support/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vaxo {

void fatal_exit(std::string_view line, int code) {
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace vaxo
