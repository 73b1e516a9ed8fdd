#pragma once
// The framework's "window" and "webview" commands, answered from the GTK
// window and the web view of the label the page names (its own by default).
// Positions and sizes are physical pixels: GTK's application pixels times the
// scale factor.
//
//   {x, y}            a position: the window's on the screen, the web view's
//                     in its window
//   {width, height}   a size
//   monitor           {name, position, size, workArea: {position, size}, scaleFactor}

#include <memory>

#include "framework/host/app.hpp"

namespace vaxo {

std::shared_ptr<Plugin> window_plugin();
std::shared_ptr<Plugin> webview_plugin();

}  // namespace vaxo
