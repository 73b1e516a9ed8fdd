#pragma once
// Internal: one GTK window holding one web view, the WindowHost of the core's
// WindowHandle. It knows its application only as a WindowOwner. GTK members
// are touched on the main thread only; the committed URL and the outbox may be
// read from any thread. Other shell files that must parent a dialog or run a script use
// native_window() / web_view() on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/ipc/outbox.hpp"
#include "framework/host/window.hpp"
#include "framework/gtk/window_owner.hpp"

namespace vaxo {

class WebWindow final : public WindowHost, public std::enable_shared_from_this<WebWindow> {
 public:
  // Main thread. The window is shown and starts loading its URL.
  static Result<std::shared_ptr<WebWindow>> create(WindowOwner& owner, WindowOptions options);
  ~WebWindow() override;

  // WindowHost.
  const std::string& label() const override { return label_; }
  bool is_main() const override { return is_main_; }
  bool alive() const override;
  std::optional<std::string> committed_url() const override;
  // The main window's delivery path; null for other windows (they get no IPC).
  const std::shared_ptr<Outbox>& outbox() const override { return outbox_; }
  void navigate(const std::string& url) override;
  void show() override;
  void unminimize() override;
  void present(const std::string& startup_id) override;
  bool focused() const override;

  // Main thread.
  GtkWindow* native_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  void destroy();
  void pump();  // evaluates what the outbox has due

  // Main thread: shows `bar` (null: none) as the window's menu bar, with its
  // accelerators in `accel`, in place of the one it had.
  void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel);
  // Main thread: the menu bar the window shows now (null: none).
  GtkWidget* menu_bar() const { return menu_bar_; }

 private:
  WebWindow(WindowOwner& owner, WindowOptions options);
  Status build();

  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_user_input(GtkWidget*, GdkEvent* event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data);

  void set_committed(std::optional<std::string> url);
  void new_window_requested(const NavigationRequest& request);
  // The request an engine's navigation action stands for.
  NavigationRequest request_of(WebKitNavigationAction* action) const;

  WindowOwner& app_;
  const std::string label_;
  const bool is_main_;
  WindowOptions options_;
  std::shared_ptr<Outbox> outbox_;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned reference
  GtkWidget* box_ = nullptr;                     // the menu bar above the web view
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* menu_accel_ = nullptr;          // owned reference
  bool provisional_ = false;
  bool destroyed_ = false;
  std::uint64_t user_gesture_ = 0;  // the latest input press in the view (see NavigationRequest)

  // When the page was last loaded again after its web process ended.
  std::optional<std::chrono::steady_clock::time_point> reloaded_after_crash_;

  mutable std::mutex url_mutex_;
  std::optional<std::string> committed_url_;
};

// The web window behind a handle (main thread use of its GTK members); null
// when the window is gone.
std::shared_ptr<WebWindow> native_of(const WindowHandle& handle);

}  // namespace vaxo
