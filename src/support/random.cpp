/*
 * Wraps libsodium's generator so that it is initialised before use.
 */
#include "support/random.hpp"

#include <sodium.h>

#include <vector>

#include "support/fatal.hpp"

namespace vaxo {

void ensure_sodium_ready() {
  // Initialising a function-local static runs once, even when several threads arrive together.
  static const int ready = sodium_init();  // 0 or 1 (already done); -1 on failure
  if (ready < 0) fatal_exit("no usable random source", 101);
}

void random_bytes(void* out, std::size_t size) {
  ensure_sodium_ready();
  randombytes_buf(out, size);
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw.data(), raw.size());
  // sodium_bin2hex also writes a closing NUL, hence the extra byte that pop_back removes.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  sodium_memzero(raw.data(), raw.size());
  return hex;
}

}  // namespace vaxo
