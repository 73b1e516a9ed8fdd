/*
 * Builds the list of the framework's own plugins and wires in the admission check, the image
 * decoder and the PNG writer.
 */
#include "framework/gtk/core_plugins.hpp"

#include "framework/plugins/app_plugin.hpp"
#include "framework/plugins/event_plugin.hpp"
#include "framework/gtk/image_decoder.hpp"
#include "framework/gtk/menu_plugin.hpp"
#include "framework/gtk/png_writer.hpp"
#include "framework/gtk/window_plugin.hpp"
#include "framework/plugins/image.hpp"
#include "framework/resources/resources.hpp"
#include "framework/plugins/tray.hpp"
#include "framework/plugins/path_plugin.hpp"
#include "framework/plugins/resources_plugin.hpp"

namespace vaxo {

std::vector<std::shared_ptr<Plugin>> core_plugins(const AdmissionCheck& admission) {
  // Kept in a local because the tray plugin's menu host is made from this same instance, so tray
  // clicks reach the menu plugin in the list.
  auto menus = make_menu_plugin();
  return {
      event_plugin(admission),
      app_plugin(),
      path_plugin(),
      window_plugin(),
      webview_plugin(),
      make_resources_plugin(),
      make_image_plugin(decode_image),
      menus,
      make_tray_plugin(write_png, tray_menu_host(menus)),
  };
}

}  // namespace vaxo
