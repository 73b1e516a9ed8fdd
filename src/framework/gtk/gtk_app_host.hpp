#pragma once
// The GTK host for AppBuilder::build: GTK starts (the program's name and its
// windows' class set first) with the process's arguments, taking its own
// options from them, the framework's own plugins join, and the host holds the
// web context and the windows. GTK-free header.

#include "framework/host/app_host.hpp"

namespace vaxo {

const AppHostProvider& gtk_app_host();

}  // namespace vaxo
