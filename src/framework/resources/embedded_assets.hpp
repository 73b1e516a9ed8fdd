#pragma once
// Built-in pages as the framework serves them: brotli streams made when the
// program is built, looked up by exact path ("/index.html": whole text, byte
// for byte, case-sensitive), and the policy digests that admit each page's
// inline scripts. The program's own table is compiled in (config/embedded_data.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/access/content_policy.hpp"
#include "support/result.hpp"

namespace vaxo {

struct EmbeddedAsset {
  std::string_view path;                 // "/index.html"
  std::span<const unsigned char> bytes;  // brotli stream
};

struct EmbeddedDigest {
  std::string_view path;
  PolicyDigest::Kind kind;
  std::string_view text;  // "'sha256-...'"
};

// Decodes a whole brotli stream (RFC 7932). Trailing bytes after the stream's
// end, a truncated stream and a corrupt one are errors.
Result<std::string> brotli_decode(std::span<const unsigned char> stream);

class EmbeddedAssetTable {
 public:
  // A table over the given constants; they must outlive the table.
  EmbeddedAssetTable(std::span<const EmbeddedAsset> assets, std::span<const EmbeddedDigest> page_digests)
      : assets_(assets), page_digests_(page_digests) {}

  // The whole decoded asset, decoded anew on every call; nothing for a path
  // that is not exactly a key of the table (or whose stream does not decode).
  std::optional<std::string> get(std::string_view path) const;

  // Every entry in table order: its path and its stored (compressed) bytes.
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list() const;

  // The digests that apply to every page (none), then those of this page.
  std::vector<PolicyDigest> policy_digests(std::string_view path) const;

 private:
  std::span<const EmbeddedAsset> assets_;
  std::span<const EmbeddedDigest> page_digests_;
};

// The media type served for an asset path, by its extension.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace vaxo
