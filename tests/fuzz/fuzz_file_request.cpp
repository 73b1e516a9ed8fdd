// The file bridge's request builder and the operations' record decoders: an
// approved operation of any shape builds a request or fails with a text, a
// built request always carries its type and path, and each operation's
// decoder reads the request's text without crashing. Nothing is executed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/files/file_bridge.hpp"
#include "bridge/files/file_bridge_records.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto operation = vaxo::parse_json(input);
  if (!operation) return 0;
  for (std::string_view type : {"file_stat", "file_read", "file_write",
                                "file_append", "file_remove", "file_list"}) {
    auto request = vaxo::build_desktop_file_request(*operation, type);
    if (!request) {
      if (request.error().empty()) std::abort();
      continue;
    }
    if (!request->is_object() || !request->contains("type") || !request->contains("path")) std::abort();
    std::string text = vaxo::dump_json(*request);
    if (type == "file_stat") (void)vaxo::decode_file_stat_request(text);
    if (type == "file_read") (void)vaxo::decode_file_read_request(text);
    if (type == "file_write") (void)vaxo::decode_file_write_request(text);
    if (type == "file_append") (void)vaxo::decode_file_append_request(text);
    if (type == "file_remove") (void)vaxo::decode_file_remove_request(text);
    if (type == "file_list") (void)vaxo::decode_file_list_request(text);
    // The decoders also meet texts no builder wrote.
  }
  (void)vaxo::decode_file_read_request(input);
  (void)vaxo::decode_file_write_request(input);
  return 0;
}
