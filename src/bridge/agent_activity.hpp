#pragma once
// Agent activity as the bridge reports it to the keep-awake worker. The sink
// never blocks and ignores a failed delivery; an empty sink means keep-awake is
// not running.

#include <functional>

namespace vaxo {

enum class AgentActivity { Started, Ended, Ping };

using AgentActivitySink = std::function<void(AgentActivity)>;

}  // namespace vaxo
