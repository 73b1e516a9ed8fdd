#pragma once
// The raw data that the build generates from assets/ (embedded_assets_data.cpp
// in the build's generated folder): the brotli-compressed pages, the policy
// digests of their inline scripts, and the window icon as PNG bytes.

#include <span>
#include <string_view>

#include "framework/resources/embedded_assets.hpp"

namespace vaxo::generated {

using vaxo::EmbeddedAsset;
using vaxo::EmbeddedDigest;

extern const std::span<const EmbeddedAsset> kEmbeddedAssets;
extern const std::span<const EmbeddedDigest> kEmbeddedPageDigests;
extern const std::span<const unsigned char> kWindowIconPng;

}  // namespace vaxo::generated

namespace vaxo {

// The table of the pages built into the program.
inline EmbeddedAssetTable compiled_in_assets() {
  return EmbeddedAssetTable(generated::kEmbeddedAssets, generated::kEmbeddedPageDigests);
}

}  // namespace vaxo
