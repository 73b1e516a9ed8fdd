#pragma once
// The program's one source of random bytes: libsodium's generator (the
// kernel's getrandom underneath), initialised once on first use. Without a
// usable source the process ends: nothing the program would make from it
// (invoke keys, nonces, identifiers) would be safe.

#include <cstddef>
#include <string>

namespace vaxo {

// libsodium's one initialisation, for every user of the library (hashes and
// signatures too). Ends the process when it fails. Thread-safe.
void ensure_sodium_ready();

// Fills `out` with `size` random bytes. Thread-safe.
void random_bytes(void* out, std::size_t size);

// `bytes` random bytes as lowercase hexadecimal (2 * bytes characters).
std::string random_hex(std::size_t bytes);

}  // namespace vaxo
