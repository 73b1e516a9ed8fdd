#include "framework/gtk/web_window.hpp"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include <algorithm>

#include "framework/gtk/menu_bar.hpp"
#include "framework/gtk/page_extension_host.hpp"
#include "framework/gtk/window_fit.hpp"
#include "framework/main_thread.hpp"
#include "framework/ipc/page_bridge.hpp"
#include "framework/access/patterns.hpp"
#include "framework/access/start_url.hpp"
#include "support/logger.hpp"
#include "support/random.hpp"
#include "support/url.hpp"

namespace vaxo {

namespace {

std::string uri_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// A hidden page's timers are not slowed and its animations not suspended.
void keep_hidden_page_running(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageCSSAnimationSuspension")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// The theme is the application's for all its windows. Switching reloads the
// theme's style sheets, so it is done only when not dark already (the
// application host makes dark the first theme when a window made at start
// asks for it).
void use_dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  if (!dark) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

struct ScriptDone {
  std::weak_ptr<WebWindow> window;
  std::weak_ptr<Outbox> outbox;
  std::uint64_t seq;
};

}  // namespace

WebWindow::WebWindow(WindowOwner& owner, WindowOptions options)
    : app_(owner), label_(options.config.label), is_main_(options.config.label == kMainWindowLabel),
      options_(std::move(options)) {}

WebWindow::~WebWindow() {
  if (content_) g_object_unref(content_);
  if (menu_accel_) g_object_unref(menu_accel_);
}

Result<std::shared_ptr<WebWindow>> WebWindow::create(WindowOwner& owner, WindowOptions options) {
  std::shared_ptr<WebWindow> window(new WebWindow(owner, std::move(options)));
  if (auto built = window->build(); !built) return err(built.error());
  return window;
}

Status WebWindow::build() {
  const WindowConfig& cfg = options_.config;
  if (is_main_) {
    std::weak_ptr<WebWindow> weak = weak_from_this();
    outbox_ = std::make_shared<Outbox>(
        app_.window_channel_limits(),
        [weak] {
          post_to_main_thread([weak] {
            if (auto w = weak.lock()) w->pump();
          });
        },
        random_hex(16),
        app_.window_uses_page_extension(options_.page_extension));
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, cfg.title.c_str());
  gtk_window_set_resizable(window_, cfg.resizable);

  content_ = webkit_user_content_manager_new();
  if (is_main_) {
    // The bridge and its message handler exist in the main window only, and
    // the script only in its top frame. Frames still share the handler, which
    // is why every message must carry the invoke key.
    std::string handler_signal = fmt::format("script-message-received::{}", kScriptMessageHandler);
    g_signal_connect(content_, handler_signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, std::string(kScriptMessageHandler).c_str());
    WebKitUserScript* script =
        webkit_user_script_new(app_.window_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  if (cfg.user_agent) webkit_settings_set_user_agent(settings, cfg.user_agent->c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // A document restored from the back-forward cache would come back without a
  // generation token of its own; load it afresh instead.
  if (is_main_) webkit_settings_set_enable_page_cache(settings, FALSE);
#ifdef VAXO_DEVELOPMENT
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  if (!cfg.background_throttling) keep_hidden_page_running(settings);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                       "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  // Before the view's own handlers, so the gesture is counted before the
  // page hears of it.
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
    g_signal_connect(view_, input, G_CALLBACK(on_user_input), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  route_keys_to_page_first(window_);

  // The first load starts as soon as the view exists: the web process starts
  // while the theme, the menu bar and the sizes are settled below, all before
  // the window is first drawn.
  std::string url = window_url_for_this_build(cfg.url);
  webkit_web_view_load_uri(view_, url.c_str());
  if (cfg.dark_theme) use_dark_theme();

  int menu_height = 0;
  // A page may have put its own menu in place of the application's.
  app_.give_menu_bar(*this);
  if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_, nullptr, &menu_height);
  // The configured sizes are the web view's; the menu bar comes on top.
  WindowSize size;
  size.width = cfg.width;
  size.height = cfg.height + menu_height;
  size.center = cfg.center;
  if (cfg.min_width || cfg.min_height) {
    size.min_width = cfg.min_width.value_or(1);
    size.min_height = cfg.min_height.value_or(1) + menu_height;
  }
  fit_window_to_screen(window_, size);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

void WebWindow::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel) {
  if (!window_ || !box_) {
    if (bar) gtk_widget_destroy(bar);
    return;
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = nullptr;
  if (menu_accel_) {
    gtk_window_remove_accel_group(window_, menu_accel_);
    g_object_unref(menu_accel_);
    menu_accel_ = nullptr;
  }
  if (accel) {
    menu_accel_ = GTK_ACCEL_GROUP(g_object_ref(accel));
    gtk_window_add_accel_group(window_, menu_accel_);
  }
  if (!bar) return;
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
  gtk_widget_show_all(bar);
}

bool WebWindow::alive() const {
  std::lock_guard lock(url_mutex_);
  return !destroyed_;
}

std::optional<std::string> WebWindow::committed_url() const {
  std::lock_guard lock(url_mutex_);
  if (destroyed_) return std::nullopt;
  return committed_url_;
}

void WebWindow::set_committed(std::optional<std::string> url) {
  std::lock_guard lock(url_mutex_);
  committed_url_ = std::move(url);
}

void WebWindow::destroy() {
  if (window_ && !destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  auto keep = w->shared_from_this();
  {
    std::lock_guard lock(w->url_mutex_);
    w->destroyed_ = true;
  }
  if (w->outbox_) w->outbox_->close();
  w->app_.window_resources().release_window(w->label_);
  if (w->content_) {
    g_signal_handlers_disconnect_by_data(w->content_, w);
    webkit_user_content_manager_unregister_script_message_handler(w->content_,
                                                                  std::string(kScriptMessageHandler).c_str());
  }
  if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
  // The handlers go with the window, and whatever they hold with them.
  w->options_.on_navigation = nullptr;
  w->options_.on_new_window = nullptr;
  w->view_ = nullptr;
  w->window_ = nullptr;
  w->box_ = nullptr;
  w->menu_bar_ = nullptr;
  w->app_.window_destroyed(*w);
}

void WebWindow::pump() {
  if (!outbox_ || !view_) return;
  while (auto script = outbox_->take_script()) {
    if (script->delivery == PageDelivery::Extension) {
      std::weak_ptr<WebWindow> window = weak_from_this();
      std::weak_ptr<Outbox> outbox = outbox_;
      const std::uint64_t seq = script->seq;
      PageBatch batch{webkit_web_view_get_page_id(view_), std::move(script->token), std::move(script->hellos),
                      std::move(script->text)};
      send_page_batch(view_, std::move(batch), [window, outbox, seq](bool) {
        if (auto o = outbox.lock()) o->script_done(seq);
        if (auto w = window.lock()) w->pump();
      });
      continue;
    }
    auto* done = new ScriptDone{weak_from_this(), outbox_, script->seq};
    webkit_web_view_evaluate_javascript(view_, script->text.data(), static_cast<gssize>(script->text.size()), nullptr,
                                        nullptr, nullptr, on_script_done, done);
  }
}

void WebWindow::on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kLogTarget, "A script for the page did not finish: {}", error->message);
    g_error_free(error);
  }
  if (auto outbox = done->outbox.lock()) outbox->script_done(done->seq);
  if (auto w = done->window.lock()) w->pump();
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      w->provisional_ = true;
      w->app_.page_load({PageLoadEvent::Kind::Started, w->label_, uri_of(view)});
      break;
    case WEBKIT_LOAD_COMMITTED:
      w->provisional_ = false;
      w->set_committed(uri_of(view));
      // A new document: what was queued for the old one is dropped and its
      // channels fail; the new one asks for its own token.
      if (w->outbox_) {
        const auto now = w->outbox_->advance(random_hex(16));
        w->app_.window_resources().release_stale(w->label_, now.number);
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      w->app_.page_load({PageLoadEvent::Kind::Finished, w->label_, uri_of(view)});
      break;
    default:
      break;
  }
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const bool provisional = event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED;
  if (provisional) w->provisional_ = false;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  // Only the redacted form: a sign-in callback carries its token in the query.
  log::warn(kLogTarget, "Window {} could not load {}: {}", w->label_, url_text_for_log(uri ? uri : ""),
            error ? error->message : "");
  // The built-in start page shows its own connection error and retries; the
  // engine's error page would replace it (and its retry) for good.
  if (w->is_main_ && provisional) {
    auto committed = w->committed_url();
    if (committed && is_own_content_url(*committed)) return TRUE;
  }
  return FALSE;
}

void WebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->provisional_ || !w->view_) return;
  // Outside a load, the URL changes only within the document (history API,
  // fragments), which never changes its origin; anything else is ignored.
  std::string now = uri_of(w->view_);
  auto committed = w->committed_url();
  if (!committed || now.empty()) return;
  if (same_origin(*committed, now)) w->set_committed(std::move(now));
}

namespace {

bool is_file_url(const std::string& url) {
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower case; null without a scheme
  return scheme && std::string_view(scheme) == "file";
}

}  // namespace

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationRequest navigation = w->request_of(action);
  const std::string& url = navigation.url;
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No window is ever created for a page.
      webkit_policy_decision_ignore(decision);
      w->new_window_requested(navigation);
      return TRUE;
    }
    // The main window shows the service's page and nothing of the machine's:
    // a file dropped outside the page's own drop targets would replace the
    // page and its bridge with the file.
    if (w->is_main_ && is_file_url(url)) {
      log::info(kLogTarget, "The main window does not open local files; a navigation to one was refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A copy: the handler may close its own window.
    auto on_navigation = w->options_.on_navigation;
    if (on_navigation && !on_navigation(navigation)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Script-opened windows (window.open on a user's click) come here without a
// new-window policy decision; they get no window either.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  try {
    auto* w = static_cast<WebWindow*>(self);
    w->new_window_requested(w->request_of(action));
  } catch (...) {
  }
  return nullptr;
}

void WebWindow::new_window_requested(const NavigationRequest& request) {
  auto on_new_window = options_.on_new_window;
  if (on_new_window) on_new_window(request);
}

NavigationRequest WebWindow::request_of(WebKitNavigationAction* action) const {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  NavigationRequest navigation{uri ? uri : "", 0};
  if (action && webkit_navigation_action_is_user_gesture(action)) navigation.user_gesture = user_gesture_;
  return navigation;
}

gboolean WebWindow::on_user_input(GtkWidget*, GdkEvent* event, gpointer self) {
  // Numbers are never reused in the process, so a gesture of one window never
  // counts again in another.
  static std::uint64_t last_gesture = 0;  // main thread only
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN)
    static_cast<WebWindow*>(self)->user_gesture_ = ++last_gesture;
  return FALSE;
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  std::string text = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                          : "terminated";
  log::warn(kLogTarget, "The web content process of window {} ended: {}", w->label_, text);
  // Its document is gone with it.
  if (w->outbox_) {
    const auto now = w->outbox_->advance(random_hex(16));
    w->app_.window_resources().release_stale(w->label_, now.number);
  }
  w->app_.web_process_terminated(w->label_, text);
  // The main window would stay blank: its page is loaded again in a new
  // process. A page whose process ends again soon after such a reload is left
  // alone, so a page that brings the engine down cannot keep it reloading.
  if (!w->is_main_ || w->destroyed_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  constexpr auto kReloadSpacing = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  if (w->reloaded_after_crash_ && now - *w->reloaded_after_crash_ < kReloadSpacing) {
    log::warn(kLogTarget, "Window {} is not reloaded: its web content process ended again right after a reload",
              w->label_);
    return;
  }
  w->reloaded_after_crash_ = now;
  log::info(kLogTarget, "Window {} loads its page again", w->label_);
  webkit_web_view_reload(w->view_);
}

void WebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  gsize length = 0;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
  try {
    w->app_.handle_page_message(*w, std::string_view(data ? data : "", length));
  } catch (...) {
    log::error(kLogTarget, "An IPC message of window {} could not be handled", w->label_);
  }
  g_bytes_unref(bytes);
}

std::shared_ptr<WebWindow> native_of(const WindowHandle& handle) {
  return std::dynamic_pointer_cast<WebWindow>(handle.host());
}

namespace {

// The X server time at the end of a startup id ("..._TIME<decimal>"), the
// form GTK and the launchers use; none for other ids and activation tokens.
std::optional<guint32> startup_id_time(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = id.substr(at + 5);
  guint32 time = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || time == 0) return std::nullopt;
  return time;
}

}  // namespace

void WebWindow::navigate(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

void WebWindow::show() {
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}

void WebWindow::unminimize() {
  if (window_) gtk_window_deiconify(window_);
}

void WebWindow::present(const std::string& startup_id) {
  if (!window_) return;
  if (startup_id.empty()) {
    gtk_window_present(window_);
    return;
  }
  // Sets _NET_STARTUP_ID and the user time on X11, the activation token on
  // Wayland; then the window is presented with the id's own time, when it
  // has one, rather than this process's last input.
  gtk_window_set_startup_id(window_, startup_id.c_str());
  if (auto time = startup_id_time(startup_id)) gtk_window_present_with_time(window_, *time);
  else gtk_window_present(window_);
}

bool WebWindow::focused() const { return window_ && gtk_window_is_active(window_); }

}  // namespace vaxo
