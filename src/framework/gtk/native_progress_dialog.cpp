// GTK progress dialogs for the platform-free interface in progress_dialog.hpp.
// The handle holds a shared state; each call posts to the main thread, which
// alone touches the widgets. A dialog destroyed by its parent window going
// away simply stops being updated.

#include "framework/gtk/native_progress_dialog.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "framework/host/app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"

namespace vaxo {

namespace {

// Milliseconds between two steps of the moving bar, so about eight steps a second.
constexpr guint kPulseMilliseconds = 120;

// Main thread only, except for the shared pointer itself.
struct ProgressState {
  GtkWidget* dialog = nullptr;  // null once destroyed
  // The bar and the detail label are children of the dialog and are cleared with it, so checking
  // `dialog` is enough before using either.
  GtkWidget* bar = nullptr;
  GtkWidget* detail = nullptr;
  // Zero means no timer is running, which start_pulsing relies on to avoid adding a second one.
  guint pulse_source = 0;
  std::function<void()> on_cancel;  // run at most once

  // Removing the source frees the reference it held, so the caller must own another one, or the
  // state could be gone before the id is reset.
  void stop_pulsing() {
    if (pulse_source != 0) g_source_remove(pulse_source);
    pulse_source = 0;
  }
  // The callback is emptied before it runs, so a second response finds nothing to run, even one
  // that arrives from inside the callback.
  void cancel() {
    if (auto run = std::exchange(on_cancel, nullptr)) run();
  }
};

// Never ends the timer itself: only stop_pulsing does, which keeps pulse_source in step with the
// real source.
gboolean pulse(gpointer data) {
  auto* state = static_cast<ProgressState*>(data);
  if (state->bar) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(state->bar));
  return G_SOURCE_CONTINUE;
}

void start_pulsing(const std::shared_ptr<ProgressState>& state) {
  if (state->pulse_source != 0) return;
  // The source holds the state alive until it is removed.
  auto* held = new std::shared_ptr<ProgressState>(state);
  state->pulse_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPulseMilliseconds,
      [](gpointer data) { return pulse(static_cast<std::shared_ptr<ProgressState>*>(data)->get()); }, held,
      [](gpointer data) { delete static_cast<std::shared_ptr<ProgressState>*>(data); });
}

// The response id is ignored: closing the window also arrives as a response, and counts as a
// cancel just like the button.
void on_response(GtkDialog*, gint, gpointer data) {
  auto* state = static_cast<std::shared_ptr<ProgressState>*>(data);
  // Destroying the dialog drops its handlers and the references they own, so this copy keeps the
  // state valid to the end.
  auto keep = *state;
  keep->cancel();
  // Checked after the callback, which may itself have led to the dialog's destruction.
  if (keep->dialog) gtk_widget_destroy(keep->dialog);
}

// Runs however the dialog goes away. It does not call on_cancel, so a parent window closing is not
// reported as a cancel. Stopping the timer also releases the timer's hold on the state.
void on_destroy(GtkWidget*, gpointer data) {
  auto state = *static_cast<std::shared_ptr<ProgressState>*>(data);
  state->stop_pulsing();
  state->dialog = state->bar = state->detail = nullptr;
}

void delete_state(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ProgressState>*>(data); }

void build(const App& app, const ProgressDialogSpec& spec, const std::shared_ptr<ProgressState>& state) {
  // Stays null when the labelled window is unknown or already destroyed; the dialog then opens
  // without a parent.
  GtkWindow* parent = nullptr;
  if (auto owner = app.window(spec.parent_label)) {
    if (auto w = native_of(*owner); w && w->alive()) parent = w->native_window();
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      spec.title.c_str(), parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      nullptr, nullptr);
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_button_set_use_underline(GTK_BUTTON(cancel), FALSE);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* message = gtk_label_new(spec.message.c_str());  // plain text, never markup
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_widget_set_size_request(bar, 360, -1);
  GtkWidget* detail = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(detail), 0);
  gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), detail, FALSE, FALSE, 0);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  // Set before the timer starts and the handlers can run, since they find the widgets through the
  // state.
  state->dialog = dialog;
  state->bar = bar;
  state->detail = detail;
  // Each handler owns its own heap-allocated reference, which delete_state frees when the handler
  // is disconnected.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<ProgressState>(state),
                        delete_state, GConnectFlags(0));
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), new std::shared_ptr<ProgressState>(state),
                        delete_state, GConnectFlags(0));
  start_pulsing(state);  // until the size is known
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The posted work captures the state and not the handle, so it can still run after the handle is
// deleted.
class GtkProgressDialog final : public ProgressDialog {
 public:
  explicit GtkProgressDialog(std::shared_ptr<ProgressState> state) : state_(std::move(state)) {}
  ~GtkProgressDialog() override {
    post_to_main_thread([state = state_] {
      state->on_cancel = nullptr;  // closed by its owner: not a cancel
      if (state->dialog) gtk_widget_destroy(state->dialog);
    });
  }
  void update(std::optional<double> fraction, const std::string& text) override {
    post_to_main_thread([state = state_, fraction, text] {
      // Besides guarding the widgets, this keeps a late update from starting a timer that no
      // destroy signal would stop.
      if (!state->dialog) return;
      if (fraction) {
        // The timer must stop first, or its next step would put the bar back into moving mode.
        state->stop_pulsing();
        // Values outside the range are pinned: 1.3 shows a full bar, -0.2 an empty one.
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(state->bar), std::clamp(*fraction, 0.0, 1.0));
      } else {
        start_pulsing(state);
      }
      gtk_label_set_text(GTK_LABEL(state->detail), text.c_str());
    });
  }
  void present() override {
    post_to_main_thread([state = state_] {
      if (state->dialog) gtk_window_present(GTK_WINDOW(state->dialog));
    });
  }

 private:
  std::shared_ptr<ProgressState> state_;
};

}  // namespace

std::unique_ptr<ProgressDialog> open_native_progress_dialog(const App& app, const ProgressDialogSpec& spec,
                                                     std::function<void()> on_cancel) {
  auto state = std::make_shared<ProgressState>();
  // Stored before anything is posted, so the main thread sees it without a lock.
  state->on_cancel = std::move(on_cancel);
  // The app and the spec are captured by copy because the caller may have returned before the
  // dialog is built.
  post_to_main_thread([app, spec, state] { build(app, spec, state); });
  return std::make_unique<GtkProgressDialog>(state);
}

}  // namespace vaxo
