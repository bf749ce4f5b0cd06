// The refresh-token commands against the real Secret Service: gnome-keyring in a private D-Bus
// session (host/tests/with-desktop.sh), reached through libsecret.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <future>
#include <string>
#include <thread>

#include "app.h"
#include "commands.h"
#include "desktop_shell_harness.h"
#include "fake_shell.h"
#include "loopback_server.h"
#include "runtime/session.h"

namespace hourglade {
namespace {

using nlohmann::json;

constexpr const char* kService = "com.hourglade.desktop";
constexpr const char* kAccount = "supabase-refresh-token";

const SecretSchema* schema() {
  static const SecretSchema value = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Direct access to the keyring, as another program (or the user) would have it.
struct Keyring {
  static void clear() {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account",
                               kAccount, nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
  }
  static void store_bytes(const std::string& bytes) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kService, value,
                                      nullptr, &error, "service", kService, "account", kAccount,
                                      nullptr);
    secret_value_unref(value);
    ASSERT_EQ(error, nullptr) << error->message;
  }
  // The items with our service and account, in every collection.
  static std::vector<std::string> secrets() {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(
        schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                 SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error, "service", kService, "account", kAccount, nullptr);
    EXPECT_EQ(error, nullptr);
    std::vector<std::string> found;
    for (GList* l = items; l != nullptr; l = l->next) {
      SecretValue* value = secret_retrievable_retrieve_secret_sync(
          SECRET_RETRIEVABLE(l->data), nullptr, nullptr);
      gsize length = 0;
      const gchar* data = value != nullptr ? secret_value_get(value, &length) : "";
      found.emplace_back(data, length);
      if (value != nullptr) secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }
  // The number of our items in the collection behind the "default" alias.
  static int in_default_collection() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr,
                                                     nullptr);
    if (service == nullptr) return -1;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    g_object_unref(service);
    if (collection == nullptr) return -1;
    GHashTable* attributes = secret_attributes_build(schema(), "service", kService, "account",
                                                     kAccount, nullptr);
    GList* items = secret_collection_search_sync(collection, schema(), attributes,
                                                 SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(attributes);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_object_unref(collection);
    return count;
  }
};

class TokenStoreKeyring : public ::testing::Test {
 protected:
  void SetUp() override { Keyring::clear(); }
  void TearDown() override { Keyring::clear(); }
  Result<json> call(std::string_view command, const json& args = json::object()) {
    auto answer = dispatch_command(app, command, args);
    if (!answer) return std::unexpected(Error("not dispatched"));
    return *answer;
  }
  testing::FakeShell app;
};

TEST_F(TokenStoreKeyring, NothingStoredLoadsAndDeletesAsNull) {
  EXPECT_EQ(call("load_refresh_token"), json(nullptr));
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_TRUE(Keyring::secrets().empty());
}

TEST_F(TokenStoreKeyring, SavingTwiceKeepsOneItemInTheDefaultCollection) {
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "first-token"}}), json(nullptr));
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "second-token"}}), json(nullptr));
  EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{"second-token"});
  EXPECT_EQ(Keyring::in_default_collection(), 1);
  EXPECT_EQ(call("load_refresh_token"), json("second-token"));
}

TEST_F(TokenStoreKeyring, DeleteTwiceRemovesTheItemAndStaysNull) {
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "to-delete"}}), json(nullptr));
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_TRUE(Keyring::secrets().empty());
  EXPECT_EQ(call("delete_refresh_token"), json(nullptr));
  EXPECT_EQ(call("load_refresh_token"), json(nullptr));
}

TEST_F(TokenStoreKeyring, ItemRemovedOutsideTheAppReadsAsNullAndSaveAddsItAgain) {
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "before"}}), json(nullptr));
  Keyring::clear();
  EXPECT_EQ(call("load_refresh_token"), json(nullptr));
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "after"}}), json(nullptr));
  EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{"after"});
}

TEST_F(TokenStoreKeyring, TokensRoundTripByteForByte) {
  const std::string long_token(8192, 'x');
  for (const std::string& token : std::vector<std::string>{
           " ", "  leading and trailing  ", "tab\there", "\u00e4\u00f6\u00fc\u00df \u20ac",
        "\u65e5\u672c\u8a9e\U0001F510", "a.b-c_d~e+f/g=", long_token,
        std::string("before\0after", 12), std::string("\0", 1)}) {
    ASSERT_EQ(call("save_refresh_token", {{"refreshToken", token}}), json(nullptr));
    EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{token});
    EXPECT_EQ(call("load_refresh_token"), json(token));
  }
}

TEST_F(TokenStoreKeyring, DataThatIsNotUtf8FailsToLoadUntilASaveReplacesIt) {
  Keyring::store_bytes("tok\xff\xfe-bytes");
  const auto loaded = call("load_refresh_token");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(loaded.error().empty());
  EXPECT_EQ(loaded.error().find("tok"), std::string::npos) << loaded.error();
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "fresh"}}), json(nullptr));
  EXPECT_EQ(call("load_refresh_token"), json("fresh"));
  EXPECT_EQ(Keyring::secrets().size(), 1u);
}

TEST_F(TokenStoreKeyring, EmptyTokenLeavesTheStoredOne) {
  ASSERT_EQ(call("save_refresh_token", {{"refreshToken", "kept"}}), json(nullptr));
  EXPECT_EQ(call("save_refresh_token", {{"refreshToken", ""}}),
            std::unexpected(Error(kRefreshTokenEmpty)));
  EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{"kept"});
}

// The page saves a sign-in's new token and the user quits in the same instant: the process
// ends only once the token is in the keyring, so the next start finds the login. The keyring
// here takes a moment to answer, as a busy one does.
TEST_F(TokenStoreKeyring, ASaveCalledJustBeforeAQuitIsStoredWhenTheLoopEnds) {
  std::promise<void> save_called;
  ShellCallbacks callbacks;
  callbacks.on_run_event = handle_run_event;  // the app's own quit: the stop on quit first
  callbacks.dispatcher = [&](Shell& shell, std::string_view command, const json& args) {
    if (command == "save_refresh_token") {
      save_called.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return dispatch_command(shell, command, args);
  };
  testing::ShellHarness harness(std::move(callbacks));
  harness.shell().manage(std::make_shared<RuntimeState>());
  const int status = harness.run([&](testing::ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    ASSERT_EQ(h.js("window.__HOURGLADE__.invoke('save_refresh_token', "
                   "{refreshToken: 'new-sign-in'}); return 0;"),
              "0");
    ASSERT_EQ(save_called.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
  });  // the harness asks to quit as soon as the body returns
  // What the keyring holds now is what the next start reads: the app's run() ends the process
  // at once when the loop has ended.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{"new-sign-in"});
}

// The page saves a token and asks to quit in the same turn, and the save's message is still on
// its way from the web process when the quit is handled (here a listener of the page holds the
// web process between the two calls): the save still reaches the keyring before the loop ends.
TEST_F(TokenStoreKeyring, ASaveThePageSentBeforeTheQuitIsStoredThoughTheQuitArrivesFirst) {
  ShellCallbacks callbacks;
  callbacks.on_run_event = handle_run_event;  // the app's own quit: the stop on quit first
  callbacks.may_wait_on_system = command_waits_on_keyring;
  callbacks.dispatcher = [](Shell& shell, std::string_view command, const json& args)
      -> std::optional<Result<json>> {
    if (command == "quit_app") {  // the tray's quit, as the page could ask for it
      shell.request_exit(0);
      return json(nullptr);
    }
    return dispatch_command(shell, command, args);
  };
  testing::ShellHarness harness(std::move(callbacks));
  harness.shell().manage(std::make_shared<RuntimeState>());
  const int status = harness.run([&](testing::ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    h.exits_by_itself();
    EXPECT_EQ(h.js("window.addEventListener('message', (event) => {"
                   "  const call = event.data && event.data.__hourglade_call;"
                   "  if (!call || call.command !== 'quit_app') return;"
                   "  const end = Date.now() + 500; while (Date.now() < end) {}"
                   "});"
                   "window.__HOURGLADE__.invoke('quit_app');"
                   "window.__HOURGLADE__.invoke('save_refresh_token', "
                   "{refreshToken: 'sent-before-the-quit'});"
                   "return 0;"),
              "0");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{"sent-before-the-quit"});
}

// A keyring that never answers (an unlock prompt nobody sees) holds the quit for the commands'
// bound at most: the loop ends with the save still waiting.
TEST_F(TokenStoreKeyring, ASaveThatNeverFinishesHoldsTheQuitOnlyForItsBound) {
  std::promise<void> save_called;
  std::promise<void> keyring_answers;
  ShellCallbacks callbacks;
  callbacks.on_run_event = handle_run_event;
  callbacks.may_wait_on_system = command_waits_on_keyring;
  callbacks.dispatcher = [&, answered = keyring_answers.get_future().share()](
                             Shell& shell, std::string_view command,
                             const json& args) -> std::optional<Result<json>> {
    if (command != "save_refresh_token") return dispatch_command(shell, command, args);
    save_called.set_value();
    answered.wait();
    return json(nullptr);  // the keyring is left as it was
  };
  testing::ShellHarness harness(std::move(callbacks));
  harness.shell().manage(std::make_shared<RuntimeState>());
  const int status = harness.run([&](testing::ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    ASSERT_EQ(h.js("window.__HOURGLADE__.invoke('save_refresh_token', "
                   "{refreshToken: 'never-stored'}); return 0;"),
              "0");
    ASSERT_EQ(save_called.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
  });
  EXPECT_EQ(status, 0);
  keyring_answers.set_value();  // the worker may finish now; the app would have ended
}

// A timer guarded and a save pending at the quit: the two run side by side and both land, the
// stop on the service and the token in the keyring.
TEST_F(TokenStoreKeyring, AStopAndASavePendingAtTheQuitBothLand) {
  testing::LoopbackServer service([](const testing::ReceivedRequest&) {
    auto reply = testing::http_reply(200, R"({"data":{"outcome":"timer_stopped"}})");
    reply.delay = std::chrono::milliseconds(500);  // a service on the internet
    return reply;
  });
  auto state = std::make_shared<RuntimeState>();
  RuntimeConfig config;
  config.access_token = "access-1";
  config.timer_id = "timer-1";
  config.device_id = "device-1";
  config.api_base_url = service.origin();
  config.started_at_ms = 0;
  ASSERT_TRUE(apply_runtime_config(*state->runtime_session, config, service.origin()));
  std::promise<void> save_called;
  ShellCallbacks callbacks;
  callbacks.on_run_event = handle_run_event;
  callbacks.may_wait_on_system = command_waits_on_keyring;
  callbacks.dispatcher = [&](Shell& shell, std::string_view command, const json& args) {
    if (command == "save_refresh_token") {
      save_called.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a busy keyring
    }
    return dispatch_command(shell, command, args);
  };
  testing::ShellHarness harness(std::move(callbacks));
  harness.shell().manage(state);
  const int status = harness.run([&](testing::ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    ASSERT_EQ(h.js("window.__HOURGLADE__.invoke('save_refresh_token', "
                   "{refreshToken: 'saved-beside-the-stop'}); return 0;"),
              "0");
    ASSERT_EQ(save_called.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Keyring::secrets(), std::vector<std::string>{"saved-beside-the-stop"});
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)["reason"], "exit");
}

}  // namespace
}  // namespace hourglade
