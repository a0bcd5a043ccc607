// The dispatcher's name and argument handling, and every command before the backend is ready.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/fake_shell.hpp"

namespace halven::test {
namespace {

using nlohmann::json;

// A selector with all set to true and empty ids and tags; it is shared by the list, delete and
// get_status arguments and by the parse-error cases below.
const json kAllSelector = json::parse(R"({"all": true, "ids": [], "tags": []})");

// A valid argument object for every command.
std::vector<std::pair<std::string, json>> every_command_with_valid_args() {
    // Ten commands, each paired with arguments that parse, so a rejection can only come from app
    // state; wait_for_backend is left out and has its own tests at the end.
    return {
        {"list", {{"selector", kAllSelector}}},
        {"delete", {{"selector", kAllSelector}}},
        {"upsert", {{"record", {{"tags", json::array()}}}}},
        {"export", {{"exportRequest", {{"removeTags", false}, {"format", 2}}}}},
        {"import", json::object()},
        {"update", {{"updateRequest", {{"connectionIds", json::array()}, {"connected", true}}}}},
        {"get_tags", json::object()},
        {"get_status", {{"selector", kAllSelector}}},
        {"fetch_routes", {{"request", {{"serverUrl", "https://gw.example"}}}}},
        {"start_status_updates", {{"connectionId", "c1"}}},
    };
}

class Dispatcher : public ::testing::Test, protected CoreFixture {};

TEST_F(Dispatcher, UnknownOrMisspelledNamesAreLeftToTheBridgeAndAnsweredNotFound) {
    // Each name differs from a real command by case, a leading or trailing space, one extra or
    // missing character, or a plugin-style path, and the empty name is included.
    for (std::string name : {"List", "list ", " list", "", "get_tag", "get_tagss", "wait_for_backend_",
                             "start_status_update", "plugin:log|log", "Delete", "exports"}) {
        PendingAnswer pending;
        auto responder = pending.responder();
        // A false result means the dispatcher did not take the call, so the responder must still
        // be unanswered for the bridge to reply to.
        EXPECT_FALSE(api::invoke_handler(shell, name, json::object(), responder)) << name;
        EXPECT_TRUE(responder.pending()) << "the responder stays with the bridge for " << name;
        // The not-found text embeds the name exactly as given, with no trimming or case folding.
        EXPECT_EQ(api::command_not_found(name), "Command " + name + " not found");
    }
    // Worked case: the trailing space of "list " is kept, which leaves two spaces before "not
    // found".
    EXPECT_EQ(api::command_not_found("list "), "Command list  not found");
}

TEST_F(Dispatcher, EveryCommandAnswersCouldNotAcquireClientAfterReadingItsArgument) {
    // The shell is fresh and not ready, so every call with valid arguments ends at the client
    // check.
    for (const auto& [name, args] : every_command_with_valid_args()) {
        EXPECT_EQ(invoke(name, args), rejected("Could not acquire client")) << name;
    }
    // Export and import are rejected before they reach their file dialogs, so no save dialog is
    // recorded and the open count stays zero.
    EXPECT_TRUE(shell->save_dialogs().empty()) << "export shows no dialog without a client";
    EXPECT_EQ(shell->open_dialogs(), 0) << "import shows no dialog without a client";
}

TEST_F(Dispatcher, EveryCommandAnswersThePoisonedLockText) {
    // With the lock poisoned, every command gives the poisoned-lock text instead of the client
    // message.
    shell->poison_state();
    for (const auto& [name, args] : every_command_with_valid_args()) {
        EXPECT_EQ(invoke(name, args), rejected("poisoned lock: another task failed inside")) << name;
    }
}

TEST_F(Dispatcher, ArgumentErrorsComeBeforeTheLookOfAppState) {
    struct Case {
        std::string command;
        api::Payload args;
        std::string error;
    };
    // The cases cover a missing key, a key in the wrong case, an array, null, missing struct
    // fields, wrong value types and a bytes payload; each message names the argument key and the
    // command.
    const std::vector<Case> cases = {
        {"list", json::object(),
         "invalid args `selector` for command `list`: command list missing required key selector"},
        {"list", json{{"Selector", kAllSelector}},
         "invalid args `selector` for command `list`: command list missing required key selector"},
        {"list", json::array({kAllSelector}),
         "invalid args `selector` for command `list`: command list missing required key selector"},
        {"list", json(nullptr),
         "invalid args `selector` for command `list`: command list missing required key selector"},
        {"list", json{{"selector", {{"ids", json::array()}, {"tags", json::array()}}}},
         "invalid args `selector` for command `list`: missing field `all`"},
        {"get_status", json{{"selector", {{"all", 1}, {"ids", 2}}}},
         "invalid args `selector` for command `get_status`: invalid type: integer `1`, expected a boolean"},
        {"upsert", json{{"record", {{"tags", json::array()}, {"conn", json::object()}}}},
         "invalid args `record` for command `upsert`: missing field `remoteAddr`"},
        {"export", json{{"exportRequest", json::object()}},
         "invalid args `exportRequest` for command `export`: missing field `removeTags`"},
        {"update", json{{"updateRequest", nullptr}},
         "invalid args `updateRequest` for command `update`: invalid type: null, expected struct "
         "ListenerUpdateRequest"},
        {"fetch_routes", json::object(),
         "invalid args `request` for command `fetch_routes`: command fetch_routes missing required key request"},
        {"start_status_updates", json{{"connectionId", 7}},
         "invalid args `connectionId` for command `start_status_updates`: invalid type: integer `7`, expected a "
         "string"},
        {"delete", api::RawPayload{{1, 2, 3}},
         "invalid args `selector` for command `delete`: command delete expected a value for key selector but the "
         "IPC call used a bytes payload"},
    };
    // The shell is not ready here, yet each call gets its argument error rather than "Could not
    // acquire client".
    for (const auto& c : cases) {
        EXPECT_EQ(invoke(c.command, c.args), rejected(c.error)) << c.command;
    }
    // Nothing was looked at: the same happens with a poisoned lock.
    shell->poison_state();
    // Even with the lock poisoned the argument error still wins, so arguments are parsed before
    // any state is read.
    EXPECT_EQ(invoke("list", json::object()),
              rejected("invalid args `selector` for command `list`: command list missing required key selector"));
}

TEST_F(Dispatcher, CommandsWithoutArgumentsIgnoreWhateverKeysThePageSends) {
    // The keys look like real argument names but carry wrong types; commands that take no
    // arguments must not read them.
    const json junk = {{"state", 1}, {"selector", "x"}, {"connectionId", 3}};
    EXPECT_EQ(invoke("get_tags", junk), rejected("Could not acquire client"));
    EXPECT_EQ(invoke("import", junk), rejected("Could not acquire client"));
    // A bytes payload is accepted too, because there is no key to look up.
    EXPECT_EQ(invoke("get_tags", api::RawPayload{{9}}), rejected("Could not acquire client"));
    shell->mark_ready_without_channel();
    // wait_for_backend also takes no arguments and resolves "true" once the shell is marked ready.
    EXPECT_EQ(invoke("wait_for_backend", junk), resolved("true"));
}

TEST_F(Dispatcher, WaitForBackendAnswersOnlyOnceTheBackendIsReady) {
    PendingAnswer pending;
    auto responder = pending.responder();
    // A true result means the call was taken and its answer arrives later through the responder.
    ASSERT_TRUE(api::invoke_handler(shell, "wait_for_backend", json::object(), responder));
    // Before the shell is ready, no answer may arrive within 350 ms.
    EXPECT_FALSE(pending.wait(350ms)) << "answered before the backend was ready";
    auto set_at = std::chrono::steady_clock::now();
    shell->mark_ready_without_channel();
    auto answer = pending.wait(2s);
    EXPECT_EQ(answer, resolved("true"));
    // The answer must come within 1 s of marking the shell ready, which bounds the poll interval.
    EXPECT_LT(std::chrono::steady_clock::now() - set_at, 1s) << "one poll period, not many";
    // The responder is answered exactly once, with no repeat from later polls.
    EXPECT_EQ(pending.count(), 1u);
    // Once ready, a new call answers on its first look.
    EXPECT_EQ(invoke("wait_for_backend", json::object(), 50ms), resolved("true"));
}

TEST_F(Dispatcher, WaitForBackendKeepsPollingOnAPoisonedLock) {
    shell->poison_state();
    // A poisoned lock does not reject the wait; within 400 ms there is no answer at all.
    EXPECT_EQ(invoke("wait_for_backend", json::object(), 400ms), std::nullopt);
}

TEST_F(Dispatcher, ManyWaitingCallsAllAnswerTrue) {
    // Twenty calls wait at the same time on one shell.
    std::vector<PendingAnswer> pending(20);
    for (auto& p : pending) {
        auto responder = p.responder();
        ASSERT_TRUE(api::invoke_handler(shell, "wait_for_backend", json::object(), responder));
    }
    shell->mark_ready_without_channel();
    // A single mark_ready call must release all twenty waiters, each within 2 s.
    for (auto& p : pending) EXPECT_EQ(p.wait(2s), resolved("true"));
}

}  // namespace
}  // namespace halven::test
