#include "framework/gtk/gtk_app_host.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "framework/gtk/app_impl.hpp"
#include "framework/gtk/core_plugins.hpp"
#include "framework/main_thread.hpp"
#include "platform/self_process.hpp"

namespace vaxo {

namespace {

// The program's one name, set before GTK starts: GLib's program name is the
// desktop app id (GTK derives the windows' class and Wayland app id from it)
// and the application name is the product name, the title GTK gives a window
// that has none. Without them both are the executable's file name.
void name_the_program(const FrameworkConfig& config) {
  if (const std::string& id = config.app_id(); !id.empty()) g_set_prgname(id.c_str());
  // GLib warns when the application name is set twice (one process may build
  // its application more than once in tests); the first name stays.
  static const bool named = [&] {
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    return true;
  }();
  (void)named;
}

// GTK capitalises the program name for the X11 class; the desktop entry's
// StartupWMClass is the app id itself, so the class is set to it exactly.
// GDK keeps a class given with --class on the command line.
void class_the_windows(const FrameworkConfig& config) {
  if (const std::string& id = config.app_id(); !id.empty()) gdk_set_program_class(id.c_str());
}

// A window made at start that asks for the dark theme makes dark the default
// of GTK's settings before they exist, so the first theme GTK loads is the
// dark one. Switching afterwards would parse the whole theme a second time,
// on the main thread, while the first page loads. The settings are made on
// first use, after this; a desktop that sets its own preference still
// overrides the default, and the window then switches as before.
void prefer_dark_theme_from_the_start(const FrameworkConfig& config) {
  const bool dark = std::any_of(config.windows.begin(), config.windows.end(),
                                [](const WindowConfig& w) { return w.create && w.dark_theme; });
  if (!dark) return;
  // The class stays referenced for the life of the process, as GTK's own use keeps it.
  auto* settings_class = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  GParamSpec* prefer_dark = g_object_class_find_property(settings_class, "gtk-application-prefer-dark-theme");
  if (prefer_dark && G_IS_PARAM_SPEC_BOOLEAN(prefer_dark)) G_PARAM_SPEC_BOOLEAN(prefer_dark)->default_value = TRUE;
}

// The options GTK 3 reads when it starts. The debugging ones exist only in
// GTK builds with debugging (Debian's has none; GTK ignores them there).
constexpr std::array kGtkOptions = {
    ToolkitOption{"class", "CLASS"},       ToolkitOption{"name", "NAME"},
    ToolkitOption{"display", "DISPLAY"},   ToolkitOption{"gtk-module", "MODULES"},
    ToolkitOption{"g-fatal-warnings", ""}, ToolkitOption{"gtk-debug", "FLAGS"},
    ToolkitOption{"gtk-no-debug", "FLAGS"}, ToolkitOption{"gdk-debug", "FLAGS"},
    ToolkitOption{"gdk-no-debug", "FLAGS"},
};

// GTK starts with the process's own arguments, so its options (--display,
// --class, --name, …) apply; it takes them after the program has named itself,
// so --name and --class override the names the program gives.
bool start_gtk() {
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** pointer = argv.data();
  if (!gtk_init_check(&argc, &pointer)) return false;
  // WebKit's web processes open the display that DISPLAY names, so a display
  // named on the command line becomes theirs too. An empty name (GTK then
  // opened the environment's display) is never put there: web processes
  // would find no display. (GTK itself changes the environment at this
  // point: it unsets DESKTOP_STARTUP_ID.)
  const gchar* named = gdk_get_display_arg_name();
  if (named && *named) g_setenv("DISPLAY", named, TRUE);
  return true;
}

class GtkAppHostProvider final : public AppHostProvider {
 public:
  Status prepare(const FrameworkConfig& config) const override {
    name_the_program(config);
    prefer_dark_theme_from_the_start(config);
    if (!start_gtk()) return err("cannot open a display: GTK could not be initialised");
    class_the_windows(config);
    mark_main_thread();
    return {};
  }
  std::span<const ToolkitOption> command_line_options() const override { return kGtkOptions; }
  std::vector<std::shared_ptr<Plugin>> core_plugins(const AdmissionCheck& admission) const override {
    return vaxo::core_plugins(admission);
  }
  std::unique_ptr<AppHost> create(AppCore& app) const override { return std::make_unique<AppImpl>(app); }
};

}  // namespace

const AppHostProvider& gtk_app_host() {
  static const GtkAppHostProvider provider;
  return provider;
}

}  // namespace vaxo
