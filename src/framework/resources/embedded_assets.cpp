/*
 * Turns stored brotli streams back into asset text and answers lookups by path. A lookup scans the
 * table in order for an equal path, then decodes into a buffer that doubles until the stream ends.
 * A stream that fails to decode is logged and then looks to the caller like an absent path. The
 * table holds only views and caches no decoded text, while the media type is read from the path
 * alone, whether or not the table has it.
 */
#include "framework/resources/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "support/logger.hpp"

namespace vaxo {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return err("brotli decoder could not be created");

  // An empty stream starts at 64 bytes because doubling zero would stay zero. A 100-byte stream
  // that unfolds to 350 bytes goes through buffers of 100, 200 and 400, then is cut to 350.
  std::string out;
  // The buffer starts at the stored length and grows as the stream unfolds.
  out.resize(stream.empty() ? 64 : stream.size());
  std::size_t written = 0;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  while (true) {
    if (written == out.size()) out.resize(out.size() * 2);
    // Worked out anew each turn, since the resize may have moved the buffer. The input pointer and
    // count carry over, so decoding resumes where it stopped.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    std::size_t avail_out = out.size() - written;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return err("brotli stream followed by trailing bytes");
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The whole stream was handed over at once, so a wish for more input means its end is
      // missing. Empty input ends here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return err("brotli stream is truncated");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return err(std::string("brotli stream is corrupt: ") +
                   BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}


std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  for (const auto& asset : assets_) {
    if (asset.path != path) continue;
    auto decoded = brotli_decode(asset.bytes);
    if (!decoded) {
      log::error(kLogTarget, "embedded asset {} does not decode: {}", path, decoded.error());
      return std::nullopt;
    }
    return std::move(*decoded);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> EmbeddedAssetTable::list() const {
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
  out.reserve(assets_.size());
  for (const auto& asset : assets_) out.emplace_back(asset.path, asset.bytes);
  return out;
}

std::vector<PolicyDigest> EmbeddedAssetTable::policy_digests(std::string_view path) const {
  std::vector<PolicyDigest> out;  // no digests apply to every page
  for (const auto& d : page_digests_)
    if (d.path == path) out.push_back(PolicyDigest{d.kind, std::string(d.text)});
  return out;
}

std::string_view mime_type_for_path(std::string_view path) {
  struct Kind {
    std::string_view suffix, mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
  };
  // Compares whole suffixes, case-sensitively: "/data.json" is not taken for ".js", as its last
  // three characters are "son".
  for (const auto& k : kKinds)
    if (ends_with(path, k.suffix)) return k.mime;
  return "application/octet-stream";
}

}  // namespace vaxo
