/*
 * Installs the embedded page module for a web context and sends it batches of page messages.
 * offer_page_extension writes the module to a private folder and gives WebKit that folder and the
 * invoke key, which must happen before the context starts a web process. After that,
 * send_page_batch packs each batch into a user message, and on_delivered turns the page's reply or
 * a failed send into one bool for the caller's callback.
 */
#include "framework/gtk/page_extension_host.hpp"

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/private_copy.hpp"
#include "support/logger.hpp"

// The module's bytes, embedded by the build (see CMakeLists.txt).
extern "C" const char vaxo_page_extension_start[];
extern "C" const char vaxo_page_extension_end[];

namespace vaxo {

namespace {

// Both names must match the ones defined in page_extension.c, or the module ignores the message or
// its reply is read as not delivered.
constexpr const char* kDeliverMessage = "vaxo.deliver";
constexpr const char* kDeliveredReply = "vaxo.delivered";

std::atomic<bool> missing_logged{false};

// The length is the distance between the two embedded symbols; the bytes are not null-terminated.
std::string_view module_bytes() {
  return {vaxo_page_extension_start, static_cast<std::size_t>(vaxo_page_extension_end - vaxo_page_extension_start)};
}

struct Pending {
  std::function<void(bool)> done;
};

// Takes back the Pending allocated in send_page_batch, so it is freed on every path.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool delivered = false;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    // Name and type are checked before the value is read; any other reply counts as not delivered,
    // the same as no reply.
    delivered = g_strcmp0(webkit_user_message_get_name(reply), kDeliveredReply) == 0 && params &&
                g_variant_is_of_type(params, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(params);
    g_object_unref(reply);
  }
  if (error) {
    log::debug(kLogTarget, "A batch for the page was not handled: {}", error->message);
    g_error_free(error);
  }
  pending->done(delivered);
}

}  // namespace

bool offer_page_extension(WebKitWebContext* context, const std::string& identifier, const std::string& invoke_key) {
  const char* runtime = g_get_user_runtime_dir();
  auto folder = install_private_copy(runtime ? runtime : "", identifier + "-page-extension-", "page_extension.so",
                                     module_bytes());
  // Failure is not fatal: the false result tells the caller that the module was not offered.
  if (!folder) {
    log::warn(kLogTarget, "The page extension could not be installed ({}); pages are served by script evaluation",
              folder.error());
    return false;
  }
  // The sandboxed web processes read the folder, and nothing else of ours.
  webkit_web_context_add_path_to_sandbox(context, folder->c_str(), TRUE);
  webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  // The module reads this as a plain string when it starts; with another variant type it would
  // keep no key and refuse every registration.
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(invoke_key.c_str()));
  return true;
}

void note_page_extension_missing() {
  // The exchange returns the old value, so just the first caller logs, even when several threads
  // arrive together.
  if (!missing_logged.exchange(true))
    log::warn(kLogTarget, "The page extension did not load in a web content process; its pages are served by "
                          "script evaluation");
}

void send_page_batch(WebKitWebView* view, PageBatch batch, std::function<void(bool)> done) {
  GVariantBuilder hellos;
  g_variant_builder_init(&hellos, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& nonce : batch.hellos) g_variant_builder_add(&hellos, "s", nonce.c_str());
  // The batch text moves into the message as is.
  auto* text = new std::string(std::move(batch.text));
  // The string lives on the heap so that its bytes stay in place until the variant is released,
  // when the callback deletes it. TRUE skips validation, as any bytes form a valid byte array.
  GVariant* body = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, text->data(), text->size(), TRUE,
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  // The tuple takes over the floating `hellos` and `body` variants, so neither is released here.
  GVariant* params = g_variant_new("(ts@as@ay)", static_cast<guint64>(batch.page_id),
                                   batch.token.c_str(), g_variant_builder_end(&hellos), body);
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(kDeliverMessage, params), nullptr, on_delivered,
                                       new Pending{std::move(done)});
}

}  // namespace vaxo
