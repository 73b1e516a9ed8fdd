/*
 * Translates the application context into the smaller records the framework takes, turning
 * optional settings into plain values on the way.
 */
#include "config/framework_config.hpp"

#include "config/package_identity.hpp"
#include "framework/resources/page_server.hpp"
#include "config/service.hpp"

namespace vaxo {

WindowConfig window_config(const MainWindowSettings& s) {
  WindowConfig w;
  w.label = s.label;
  w.title = s.title;
  w.url = s.url.value;  // the framework picks the development URL in development builds
  w.width = static_cast<int>(s.width);
  w.height = static_cast<int>(s.height);
  // An absent minimum leaves the default of WindowConfig in place. The cast drops fractions, so
  // 900.5 would become 900.
  if (s.min_width) w.min_width = static_cast<int>(*s.min_width);
  if (s.min_height) w.min_height = static_cast<int>(*s.min_height);
  w.center = s.center;
  w.dark_theme = s.theme == Theme::Dark;
  w.resizable = s.resizable;
  w.user_agent = s.user_agent;
  w.create = s.create;
  // Only an explicit Disabled turns throttling off; an absent value compares unequal to it and so
  // gives true.
  w.background_throttling = s.background_throttling != BackgroundThrottling::Disabled;
  return w;
}

FrameworkConfig make_framework_config(const AppContext& ctx) {
  FrameworkConfig f;
  f.product_name = ctx.config.product_name.value_or("");
  f.version = ctx.config.version.value_or("");
  f.identifier = ctx.config.identifier;
  f.desktop_app_id = std::string(kDesktopAppId);
  f.framework_version = std::string(kVersionText);
  for (const auto& w : ctx.config.app.windows) f.windows.push_back(window_config(w));
  // Without a policy the resolver is given an empty text.
  f.assets = make_asset_resolver(ctx.assets, ctx.config.app.security.csp.value_or(""));
  f.default_window_icon = ctx.default_window_icon;
  return f;
}

}  // namespace vaxo
