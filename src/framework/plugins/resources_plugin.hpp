#pragma once
// The framework's "resources" plugin: `close { rid }` frees a resource of the
// calling page and answers null.

#include <memory>

#include "framework/host/app.hpp"

namespace vaxo {

std::shared_ptr<Plugin> make_resources_plugin();

}  // namespace vaxo
