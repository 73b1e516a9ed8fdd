#pragma once

namespace vaxo {

// Assembles the application and runs its event loop; never returns.
[[noreturn]] void run();

}  // namespace vaxo
