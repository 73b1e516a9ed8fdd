/*
 * Turns the JSON text an endpoint answered with into an UpdateManifest for one platform.
 * parse_update_manifest reads the top-level fields first, then that platform's entry, and returns
 * at the first fault. Its two helpers look up one text field each and word the error.
 * Updater::check compares the parsed version and builds its offer from the rest.
 */
#include "shell/update/update_manifest.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace vaxo {

namespace {

// `where` follows the quoted key directly, so it brings its own leading space, as in: has no "url"
// for linux-x86_64. An empty string counts as present.
Result<std::string> required_text(const Json& object, std::string_view key, std::string_view where) {
  const Json* value = find_field(object, key);
  if (value == nullptr) return err(fmt::format("The update manifest has no \"{}\"{}", key, where));
  auto text = json_as_string(*value);
  if (!text) return err(fmt::format("The update manifest's \"{}\"{} is not a string", key, where));
  return *text;
}

// A missing field and a JSON null both give an empty string, but a value of another type fails the
// whole manifest.
Result<std::string> optional_text(const Json& object, std::string_view key) {
  const Json* value = find_field(object, key, /*null_is_absent=*/true);
  if (value == nullptr) return std::string();
  auto text = json_as_string(*value);
  if (!text) return err(fmt::format("The update manifest's \"{}\" is not a string", key));
  return *text;
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view platform) {
  auto parsed = parse_json(body);
  if (!parsed) return err("The update manifest is not valid JSON: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return err("The update manifest is not a JSON object");

  UpdateManifest manifest;
  auto version = required_text(root, "version", "");
  if (!version) return err(version.error());
  auto semver = parse_semver(*version);
  if (!semver)
    return err(fmt::format("The update manifest's version \"{}\" is not valid: {}", *version, semver.error()));
  // Moved only now, because the error above still quotes the text.
  manifest.version = std::move(*version);
  manifest.semver = std::move(*semver);

  auto notes = optional_text(root, "notes");
  if (!notes) return err(notes.error());
  manifest.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return err(pub_date.error());
  manifest.pub_date = std::move(*pub_date);

  const Json* platforms = find_field(root, "platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return err("The update manifest has no \"platforms\" object");
  }
  // Only this entry is looked at, so a malformed entry for another platform does no harm.
  const Json* entry = find_field(*platforms, platform);
  if (entry == nullptr) return err(fmt::format("The update manifest has no package for the platform {}", platform));
  if (!entry->is_object()) return err(fmt::format("The update manifest's entry for {} is not an object", platform));
  const std::string where = fmt::format(" for {}", platform);
  auto url = required_text(*entry, "url", where);
  if (!url) return err(url.error());
  auto signature = required_text(*entry, "signature", where);
  if (!signature) return err(signature.error());
  // Neither text is judged here: Updater::check tests the URL, and the signature is first used on
  // the downloaded package.
  manifest.url = std::move(*url);
  manifest.signature = std::move(*signature);
  return manifest;
}

}  // namespace vaxo
