/*
 * Lets a page free a resource it holds: close reads the rid, closes it in the application's
 * resource table on behalf of the calling page, and answers null or the error.
 */
#include "framework/plugins/resources_plugin.hpp"

#include "framework/command_args.hpp"
#include "framework/resources/resources.hpp"

namespace vaxo {

namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string name() const override { return "resources"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command != "close") return false;
    auto rid = CommandArgs(command, call.args).u32("rid");
    if (!rid) {
      call.responder.reject(rid.error());
      return true;
    }
    // The page comes from the call itself, not from an argument, so a page cannot name another one
    // here.
    if (auto closed = app.resources().close(page_of(call), *rid); !closed) {
      call.responder.reject(closed.error());
      return true;
    }
    call.responder.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }

}  // namespace vaxo
