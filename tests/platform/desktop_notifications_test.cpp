// The notification client on a private bus with a stand-in notification
// service: what the service receives, which signals come back (only the
// service's, only for kept notifications, once), the bound on what is kept,
// and what the desktop says about showing notifications.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "fixtures/private_bus.hpp"
#include "platform/desktop_notifications.hpp"
#include "platform/glib_ref.hpp"
#include "fixtures/stand_in_notifications.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using testing::StandInNotificationService;

// Settings live in memory for this process: tests may change them freely.
[[maybe_unused]] const bool kMemorySettings = [] { return ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

// Runs this thread's default main context (where the signals are delivered)
// until `done` holds or the deadline passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The iteration below blocks until some source is ready. This timer wakes it every 10 ms, so the
  // deadline is noticed even when no signal arrives.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  // The callback asks to continue each time, so the timer would stay in the default context after
  // this call if it were not removed here.
  g_source_remove(tick);
  return ok;
}

class DesktopNotificationsOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service connects to this address, so the bus has to be up first; a fatal assertion here
    // keeps the test body from running.
    ASSERT_FALSE(bus_.address().empty()) << "the private bus did not start";
    service_.emplace(bus_.address());
    ASSERT_TRUE(service_->ok()) << service_->problem();
  }

  // Gives null after recording the failure, so callers must check the pointer before using it.
  std::unique_ptr<DesktopNotifications> connect(std::size_t max_kept = 256) {
    DesktopNotificationsOptions o;
    o.bus_address = bus_.address();
    o.app_name = "Orvane Dazorari";
    o.desktop_entry = "com.vaxo.security";
    // Four bytes for each pixel of an image 2 wide and 3 high, 24 bytes in all. The unequal sides
    // would reveal a swap of width and height.
    o.icon = NotificationImage{std::vector<std::uint8_t>(2 * 3 * 4, 0xff), 2, 3};
    o.max_kept = max_kept;
    // The callback runs while pump_until iterates the default context on the test's own thread, so
    // actions_ needs no lock, but it also stays empty until a test pumps.
    auto c = DesktopNotifications::connect(std::move(o), [this](const NotificationActionInvoked& a) { actions_.push_back(a); });
    if (!c) {
      ADD_FAILURE() << c.error();
      return nullptr;
    }
    return std::move(*c);
  }

  static DesktopNotification with_extra(Json extra) {
    DesktopNotification n;
    n.summary = "Needs you";
    n.actions = {{"default", "Open"}};
    // The extra value is not looked for in what the service receives; tests use it to tell which
    // kept notification an action was matched to.
    n.extra = std::move(extra);
    return n;
  }

  PrivateBus bus_;
  std::optional<StandInNotificationService> service_;
  std::vector<NotificationActionInvoked> actions_;
};

TEST_F(DesktopNotificationsOnBus, TheServiceGetsTheProgramsNameEntryAndIcon) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto id = client->show(with_extra(Json{{"k", "v"}}));
  ASSERT_TRUE(id) << id.error();
  auto got = service_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, *id);
  EXPECT_EQ(got[0].app_name, "Orvane Dazorari");
  EXPECT_EQ(got[0].replaces_id, 0u);
  EXPECT_EQ(got[0].summary, "Needs you");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(got[0].desktop_entry, "com.vaxo.security");
  EXPECT_EQ(got[0].image_size, std::make_pair(2, 3));
  // In the notification protocol -1 leaves the time of expiry to the service, where 0 would mean
  // never.
  EXPECT_EQ(got[0].expire_timeout, -1);
  EXPECT_EQ(client->kept(), 1u);
}

// Three notifications cover the ways an entry ends or is missed: the first is used up by its
// action, the second by being closed, and the third is acted on last to mark the end of the
// signals.
TEST_F(DesktopNotificationsOnBus, ActionsComeBackOnceWithTheirExtraAndOnlyFromTheService) {
  auto client = connect();
  ASSERT_TRUE(client);
  auto a = client->show(with_extra(Json{{"n", 1}}));
  auto b = client->show(with_extra(Json{{"n", 2}}));
  auto c = client->show(with_extra(Json{{"n", 3}}));
  ASSERT_TRUE(a && b && c);

  // Another connection cannot act for the service.
  testing::emit_from_impostor(bus_.address(), *a, "impostor");
  service_->emit_action(*a, "default");
  service_->emit_action(*a, "again");  // already taken
  service_->emit_closed(*b);
  service_->emit_action(*b, "default");  // closed before
  service_->emit_action(*c + 100, "default");  // never ours
  service_->emit_action(*c, "default");
  // The last signal sent; everything before it has been handled once it is here.
  ASSERT_TRUE(pump_until([&] { return !actions_.empty() && actions_.back().id == *c; }));

  ASSERT_EQ(actions_.size(), 2u);
  EXPECT_EQ(actions_[0].id, *a);
  // An accepted signal from the impostor could have used up this entry first and left its own key
  // here.
  EXPECT_EQ(actions_[0].action_key, "default");
  EXPECT_EQ(actions_[0].extra, (Json{{"n", 1}}));
  EXPECT_EQ(actions_[1].id, *c);
  EXPECT_EQ(actions_[1].extra, (Json{{"n", 3}}));
  // The first and third entries went with their actions and the second with its closing.
  EXPECT_EQ(client->kept(), 0u);
}

// With room for two, showing a third drops the first: ids[1] and ids[2] stay, and an action on
// ids[0] finds nothing to report.
TEST_F(DesktopNotificationsOnBus, WhatIsKeptIsBoundedOldestFirst) {
  auto client = connect(2);
  ASSERT_TRUE(client);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = client->show(with_extra(Json{{"n", i}}));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_EQ(client->kept(), 2u);
  service_->emit_action(ids[0], "default");  // dropped to make room
  service_->emit_action(ids[2], "default");
  ASSERT_TRUE(pump_until([&] { return !actions_.empty() && actions_.back().id == ids[2]; }));
  // The action on ids[0] was sent before the one just waited for, so if it had been accepted there
  // would be two entries by now.
  ASSERT_EQ(actions_.size(), 1u);
  EXPECT_EQ(actions_[0].extra, (Json{{"n", 2}}));
}

TEST_F(DesktopNotificationsOnBus, ARefusedNotificationIsAnErrorAndNothingIsKept) {
  auto client = connect();
  ASSERT_TRUE(client);
  service_->set_refusing(true);
  auto id = client->show(with_extra(Json::object()));
  ASSERT_FALSE(id);
  // The service's own error text has to survive in the client's message; a search is used so that
  // other words may surround it.
  EXPECT_NE(id.error().find("refused by the stand-in"), std::string::npos) << id.error();
  EXPECT_EQ(client->kept(), 0u);
}

// Sets a boolean of a GNOME notification schema for the test's lifetime.
class DesktopSetting {
 public:
  DesktopSetting(const char* schema_id, const char* path, const char* key, bool value) : key_(key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // GSettings ends the process when asked for a schema that is not installed. Looking it up
    // first leaves settings_ empty instead, which installed() reports.
    GSettingsSchemaPtr schema(source ? g_settings_schema_source_lookup(source, schema_id, TRUE) : nullptr);
    if (!schema) return;
    // A schema with a fixed path takes null here; a relocatable one, such as the per-application
    // schema, needs its path from the caller.
    settings_.reset(g_settings_new_full(schema.get(), nullptr, path));
    g_settings_set_boolean(settings_.get(), key, value);
  }
  ~DesktopSetting() {
    // Returns the key to its default, so the setting ends with the scope that made it and the next
    // check starts fresh.
    if (settings_) g_settings_reset(settings_.get(), key_);
  }
  bool installed() const { return settings_ != nullptr; }

 private:
  // Only the pointer is kept, so the key must outlive this object; the tests pass string literals.
  const char* key_;
  GObjectPtr<GSettings> settings_;
};

// Goes through the reasons for a different answer one at a time, undoing each before the next, so
// that every Disabled has a single cause.
TEST_F(DesktopNotificationsOnBus, TheDesktopsAnswer) {
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->service_state(), NotificationServiceState::Enabled);

  service_->set_inhibited(true);  // the service's do-not-disturb
  EXPECT_EQ(client->service_state(), NotificationServiceState::Disabled);
  service_->set_inhibited(false);

  const std::string app_path = gnome_application_settings_path("com.vaxo.security");
  EXPECT_EQ(app_path, "/org/gnome/desktop/notifications/application/com-vaxo-security/");
  {
    DesktopSetting off("org.gnome.desktop.notifications.application", app_path.c_str(), "enable", false);
    // Without the GNOME schemas nothing was set, so there is no change of state to expect.
    if (off.installed()) {
      EXPECT_EQ(client->service_state(), NotificationServiceState::Disabled);
    }
  }
  {
    // Another program's setting is not ours.
    DesktopSetting other("org.gnome.desktop.notifications.application",
                         gnome_application_settings_path("org.example.Other").c_str(), "enable", false);
    EXPECT_EQ(client->service_state(), NotificationServiceState::Enabled);
  }
  {
    DesktopSetting banners("org.gnome.desktop.notifications", nullptr, "show-banners", false);
    if (banners.installed()) {
      EXPECT_EQ(client->service_state(), NotificationServiceState::Disabled);
    }
  }
  // Both settings were reset as their scopes ended, so the answer must be back to Enabled.
  EXPECT_EQ(client->service_state(), NotificationServiceState::Enabled);

  service_.reset();  // no service on the bus, none to start
  EXPECT_EQ(client->service_state(), NotificationServiceState::Unavailable);
}

// No service runs here; the bus merely lists the name as one it can start, and that is enough for
// Enabled. The fixture's bus has no such entry, so losing its service gives Unavailable.
TEST(DesktopNotificationsActivatable, AServiceTheBusCanStartCounts) {
  PrivateBus bus({kNotificationServiceName});
  ASSERT_FALSE(bus.address().empty());
  DesktopNotificationsOptions o;
  o.bus_address = bus.address();
  auto client = DesktopNotifications::connect(std::move(o), {});
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->service_state(), NotificationServiceState::Enabled);
}

// A failed connection must come back as an error value that the caller can test.
TEST(DesktopNotificationsConnect, ABusThatIsNotThereIsAnError) {
  DesktopNotificationsOptions o;
  o.bus_address = "unix:path=/nonexistent/bus/socket";
  auto client = DesktopNotifications::connect(std::move(o), {});
  EXPECT_FALSE(client);
}

TEST(GnomeSettingsPath, CanonicalFormOfTheDesktopEntry) {
  // Capitals become small letters, and "." and "_" become "-", while digits and existing dashes
  // stay: "Org.Example_App-2" gives "org-example-app-2".
  EXPECT_EQ(gnome_application_settings_path("Org.Example_App-2"),
            "/org/gnome/desktop/notifications/application/org-example-app-2/");
}

}  // namespace
}  // namespace vaxo
