/*
 * Answers WebKit's requests for the built-in scheme from memory. register_app_scheme gives WebKit
 * a heap copy of the resolver and its deleter; handle_request gets that copy back as its data
 * pointer, turns the request's URI into a path and asks the resolver for it. Each outcome, 200,
 * 404 or 500, ends in one call to respond, which builds the body, headers and status and finishes
 * the request.
 */
#include "framework/gtk/app_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "platform/glib_ref.hpp"
#include "support/url.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
             const std::string& mime_type, const std::optional<std::string>& csp) {
  // Taken before the body is moved from on the next line; afterwards its length would be lost.
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  // The bytes point into the string's own buffer without a copy. The string is deleted when the
  // last reference to the bytes goes, which may be after this function returns, because the stream
  // holds one too.
  GBytesPtr bytes(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& resolver = *static_cast<AssetResolver*>(data);
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetResponse> asset;
  bool failed = false;
  // Only app://localhost serves content; the path is looked up exactly as
  // requested (no decoding, no file system).
  Result<Url> uri = uri_text ? Url::parse(uri_text) : Result<Url>(err("no URI"));
  // A URI that does not parse, another host, an explicit port or an empty resolver leaves `asset`
  // unset and so ends as 404.
  if (uri) {
    const std::optional<std::string>& host = uri->host();
    if (host && g_ascii_strcasecmp(host->c_str(), "localhost") == 0 && !uri->port() && resolver) {
      std::string p = uri->path();
      if (p.empty()) p.push_back('/');
      try {
        // An exception must not unwind into WebKit's C code, so it becomes a flag and then a 500.
        asset = resolver(p);
      } catch (...) {
        failed = true;
      }
    }
  }
  if (failed) {
    log::error(kLogTarget, "Built-in content for {} could not be produced",
               url_text_for_log(uri_text ? uri_text : ""));
    respond(request, 500, "Internal Server Error", "Internal Server Error", "text/plain", std::nullopt);
  } else if (!asset) {
    respond(request, 404, "Not Found", "Not Found", "text/plain", std::nullopt);
  } else {
    respond(request, 200, "OK", std::move(asset->body), asset->mime_type, asset->csp);
  }
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, AssetResolver resolver) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), handle_request, new AssetResolver(std::move(resolver)),
      [](gpointer p) { delete static_cast<AssetResolver*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vaxo
