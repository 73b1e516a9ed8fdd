#pragma once
// The GTK progress dialog behind open_progress_dialog (host/progress_dialog.hpp).
// GTK-free header.

#include <functional>
#include <memory>

#include "framework/host/app.hpp"
#include "framework/host/progress_dialog.hpp"

namespace vaxo {

std::unique_ptr<ProgressDialog> open_native_progress_dialog(const App& app, const ProgressDialogSpec& spec,
                                                            std::function<void()> on_cancel);

}  // namespace vaxo
