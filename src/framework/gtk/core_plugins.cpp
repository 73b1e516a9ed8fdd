#include "framework/gtk/core_plugins.hpp"

#include "framework/app_plugin.hpp"
#include "framework/event_plugin.hpp"
#include "framework/gtk/image_decoder.hpp"
#include "framework/gtk/menu_plugin.hpp"
#include "framework/gtk/png_writer.hpp"
#include "framework/gtk/window_plugin.hpp"
#include "framework/image.hpp"
#include "framework/resources.hpp"
#include "framework/tray.hpp"
#include "framework/path_plugin.hpp"
#include "framework/resources_plugin.hpp"

namespace vaxo {

std::vector<std::shared_ptr<Plugin>> core_plugins(const AdmissionCheck& admission) {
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
