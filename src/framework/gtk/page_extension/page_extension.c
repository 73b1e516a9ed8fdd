/* The page extension: runs inside every web content process of the program
 * and hands the program's batches (answers, channel messages, events) to the
 * page bridge without evaluating any script.
 *
 * For each new document of a page's main frame (default script world) it puts
 * one native function on the window, `__DESKTOP_PORT__`, before any script of
 * the document runs. The bridge, which runs first at document start, calls it
 * once with the program's invoke key (given to this module at start-up; only
 * the main window's bridge holds it), its nonce and its delivery function, and
 * removes it; any other call is refused. Frames never get the function, and
 * neither does a page without the bridge's message handler: only the main
 * window's web view registers it, so other windows' pages never see the port.
 *
 * A batch names the page and its generation token and lists the hello nonces
 * it answers. It is delivered only when the page is the one the message names,
 * its main frame's current document registered, and that document holds the
 * token: a document takes a token only from a batch that answers its own
 * nonce, so a batch for an older or newer document is refused. Delivery is
 * one call of the registered function with the batch as a string; nothing the
 * page supplies is ever evaluated.
 *
 * Wire format (the program's side is src/framework/gtk/page_extension_host.cpp):
 *   "vaxo.deliver" (t page id, s token, as hello nonces, ay batch JSON)
 *   reply "vaxo.delivered" (b delivered)
 */
#include <string.h>
#include <webkit2/webkit-web-extension.h>

#define PORT_PROPERTY "__DESKTOP_PORT__"
/* The bridge's script message handler (kScriptMessageHandler in page_bridge.hpp). */
#define BRIDGE_HANDLER "vaxoDesktopIpc"
#define DELIVER_MESSAGE "vaxo.deliver"
#define DELIVERED_REPLY "vaxo.delivered"
#define NONCE_LENGTH 32

typedef struct {
  guint64 serial;       /* the main frame's document, counted from page creation */
  gboolean registered;  /* the bridge of this document has called the port */
  JSCContext *context;  /* that document's script context */
  JSCValue *deliver;    /* its delivery function */
  char nonce[NONCE_LENGTH + 1];
  char *token;          /* the generation token it holds; NULL until given one */
} Document;

typedef struct {
  GWeakRef page;
  guint64 serial;
} PortData;

static const char kDocumentKey[] = "vaxo-page-document";
static char *invoke_key; /* from the program; NULL: nothing ever registers */

static void document_clear(Document *doc) {
  doc->registered = FALSE;
  g_clear_object(&doc->deliver);
  g_clear_object(&doc->context);
  memset(doc->nonce, 0, sizeof doc->nonce);
  g_clear_pointer(&doc->token, g_free);
}

static void document_free(gpointer data) {
  Document *doc = data;
  document_clear(doc);
  g_free(doc);
}

static Document *document_of(WebKitWebPage *page) {
  Document *doc = g_object_get_data(G_OBJECT(page), kDocumentKey);
  if (!doc) {
    doc = g_new0(Document, 1);
    g_object_set_data_full(G_OBJECT(page), kDocumentKey, doc, document_free);
  }
  return doc;
}

static void port_data_free(gpointer data) {
  PortData *port = data;
  g_weak_ref_clear(&port->page);
  g_free(port);
}

static gboolean is_nonce(const char *text) {
  if (!text || strlen(text) != NONCE_LENGTH) return FALSE;
  for (const char *c = text; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return FALSE;
  return TRUE;
}

static gboolean is_invoke_key(JSCValue *value) {
  if (!invoke_key || !jsc_value_is_string(value)) return FALSE;
  char *text = jsc_value_to_string(value);
  const size_t n = strlen(invoke_key);
  gboolean same = text && strlen(text) == n;
  if (same) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= (unsigned char)(text[i] ^ invoke_key[i]);
    same = diff == 0;
  }
  g_free(text);
  return same;
}

/* window.__DESKTOP_PORT__(key, nonce, deliver): the first valid call of a document wins. */
static gboolean on_port_called(JSCValue *key, JSCValue *nonce, JSCValue *deliver, gpointer data) {
  PortData *port = data;
  WebKitWebPage *page = g_weak_ref_get(&port->page);
  if (!page) return FALSE;
  Document *doc = document_of(page);
  gboolean accepted = FALSE;
  if (doc->serial == port->serial && !doc->registered && is_invoke_key(key) && jsc_value_is_string(nonce) &&
      jsc_value_is_function(deliver)) {
    char *text = jsc_value_to_string(nonce);
    if (is_nonce(text)) {
      doc->registered = TRUE;
      memcpy(doc->nonce, text, NONCE_LENGTH);
      doc->context = g_object_ref(jsc_value_get_context(deliver));
      doc->deliver = g_object_ref(deliver);
      accepted = TRUE;
    }
    g_free(text);
  }
  g_object_unref(page);
  return accepted;
}

/* Whether `context`'s page has the bridge's message handler. Asked before any
 * script of the document runs, so the page cannot have changed the answer. */
static gboolean has_bridge_handler(JSCContext *context) {
  static const char *const path[] = {"webkit", "messageHandlers", BRIDGE_HANDLER};
  JSCValue *value = jsc_context_get_global_object(context);
  for (size_t i = 0; i < G_N_ELEMENTS(path) && value; ++i) {
    JSCValue *next = jsc_value_is_object(value) ? jsc_value_object_get_property(value, path[i]) : NULL;
    g_object_unref(value);
    value = next;
  }
  const gboolean found = value && jsc_value_is_object(value);
  g_clear_object(&value);
  jsc_context_clear_exception(context);
  return found;
}

static void on_window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                     gpointer unused) {
  (void)unused;
  if (!webkit_frame_is_main_frame(frame)) return;
  /* A new document: whatever the previous one registered or held goes. */
  Document *doc = document_of(page);
  document_clear(doc);
  ++doc->serial;

  JSCContext *context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!has_bridge_handler(context)) {
    g_object_unref(context);
    return;
  }
  PortData *port = g_new0(PortData, 1);
  g_weak_ref_init(&port->page, page);
  port->serial = doc->serial;
  JSCValue *function = jsc_value_new_function(context, NULL, G_CALLBACK(on_port_called), port, port_data_free,
                                              G_TYPE_BOOLEAN, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue *global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, PORT_PROPERTY, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

static gboolean names_nonce(GVariant *hellos, const char *nonce) {
  GVariantIter iter;
  const char *each;
  g_variant_iter_init(&iter, hellos);
  while (g_variant_iter_next(&iter, "&s", &each))
    if (strcmp(each, nonce) == 0) return TRUE;
  return FALSE;
}

static gboolean deliver(WebKitWebPage *page, GVariant *params) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(tsasay)"))) return FALSE;
  guint64 page_id = 0;
  const char *token = NULL;
  GVariant *hellos = NULL;
  GVariant *body = NULL;
  g_variant_get(params, "(t&s@as@ay)", &page_id, &token, &hellos, &body);
  gboolean delivered = FALSE;
  Document *doc = document_of(page);
  /* A registration lasts until the main frame's next document clears it. */
  if (page_id == webkit_web_page_get_id(page) && doc->registered && token[0] != '\0') {
    if (!doc->token && names_nonce(hellos, doc->nonce)) doc->token = g_strdup(token);
    if (doc->token && strcmp(doc->token, token) == 0) {
      GBytes *bytes = g_variant_get_data_as_bytes(body);
      JSCValue *text = jsc_value_new_string_from_bytes(doc->context, bytes);
      JSCValue *result = jsc_value_function_call(doc->deliver, JSC_TYPE_VALUE, text, G_TYPE_NONE);
      g_clear_object(&result);
      g_object_unref(text);
      g_bytes_unref(bytes);
      jsc_context_clear_exception(doc->context);
      delivered = TRUE;
    }
  }
  g_variant_unref(hellos);
  g_variant_unref(body);
  return delivered;
}

static gboolean on_user_message(WebKitWebPage *page, WebKitUserMessage *message, gpointer unused) {
  (void)unused;
  if (g_strcmp0(webkit_user_message_get_name(message), DELIVER_MESSAGE) != 0) return FALSE;
  GVariant *params = webkit_user_message_get_parameters(message);
  const gboolean delivered = params ? deliver(page, params) : FALSE;
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(DELIVERED_REPLY, g_variant_new_boolean(delivered)));
  return TRUE;
}

static void on_page_created(WebKitWebExtension *extension, WebKitWebPage *page, gpointer unused) {
  (void)extension;
  (void)unused;
  document_of(page);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    const GVariant *user_data) {
  GVariant *data = (GVariant *)user_data;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) invoke_key = g_variant_dup_string(data, NULL);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
