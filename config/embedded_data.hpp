#pragma once
// The raw data that the build generates from assets/ (embedded_assets_data.cpp
// in the build's generated folder): the brotli-compressed pages, the policy
// digests of their inline scripts, and the window icon as PNG bytes.

#include <span>
#include <string_view>

#include "config/csp.hpp"

namespace vaxo::generated {

struct EmbeddedAsset {
  std::string_view path;                 // "/index.html"
  std::span<const unsigned char> bytes;  // brotli stream
};

struct EmbeddedDigest {
  std::string_view path;
  PolicyDigest::Kind kind;
  std::string_view text;  // "'sha256-...'"
};

extern const std::span<const EmbeddedAsset> kEmbeddedAssets;
extern const std::span<const EmbeddedDigest> kEmbeddedPageDigests;
extern const std::span<const unsigned char> kWindowIconPng;

}  // namespace vaxo::generated
