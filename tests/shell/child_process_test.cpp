/*
 * Tests for running child programs. Command gathers a program, its arguments and environment
 * variables, and spawn starts it, returning a child handle plus a shared event stream. receive on
 * that stream yields stdout and stderr lines as they are read, then a Terminated event, then
 * nothing. The last two tests exercise BoundedChannel, where a send waits until a receiver has
 * taken its value. The tests run /bin/sh and read /proc, so they need a Linux system.
 */
#include "platform/shell/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

using halven::shell::Command;
using halven::shell::CommandEvent;

namespace {

// Loops until receive returns an empty optional, which marks the stream as closed; the tests
// expect Terminated as the last event before that.
std::vector<CommandEvent> collect(const std::shared_ptr<halven::shell::CommandEvents>& events) {
    std::vector<CommandEvent> all;
    while (auto event = events->receive()) all.push_back(std::move(*event));
    return all;
}

std::string text(const CommandEvent& e) { return std::string(e.line.begin(), e.line.end()); }

Command shell_command(const std::string& script) { return std::move(Command("/bin/sh").arg("-c").arg(script)); }

}  // namespace

TEST(ChildProcess, DeliversEachLineWithItsLineEndAndThenTheTermination) {
    // Lines are cut at newlines, not at writes. The stderr text a, newline, b, then x, newline,
    // newline yields "a\n", "bx\n" and an empty "\n", each keeping its line end.
    auto spawned = shell_command("printf 'a\\nb' >&2; echo out; printf 'x\\n\\n' >&2; exit 3").spawn();
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = collect(spawned->events);
    std::vector<std::string> err, out;
    for (const auto& e : events) {
        if (e.kind == CommandEvent::Kind::Stderr) err.push_back(text(e));
        if (e.kind == CommandEvent::Kind::Stdout) out.push_back(text(e));
    }
    EXPECT_EQ(err, (std::vector<std::string>{"a\n", "bx\n", "\n"}));
    EXPECT_EQ(out, (std::vector<std::string>{"out\n"}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, CommandEvent::Kind::Terminated);
    EXPECT_EQ(events.back().code, 3);
    EXPECT_FALSE(events.back().signal);
    EXPECT_EQ(halven::shell::describe_termination(events.back()), "3 (signal: none)");
}

TEST(ChildProcess, AChildEndedByASignalReportsTheSignalAndNoCode) {
    // kill -9 $$ ends the shell itself, so there is no output and the only event is Terminated
    // with signal 9 and no exit code.
    auto spawned = shell_command("kill -9 $$").spawn();
    ASSERT_TRUE(spawned);
    auto events = collect(spawned->events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].code);
    EXPECT_EQ(events[0].signal, 9);
    EXPECT_EQ(halven::shell::describe_termination(events[0]), "none (signal: 9)");
}

TEST(ChildProcess, GetsOurEnvironmentWithTheVariablesSetOnTheCommand) {
    // setenv changes this test process's own environment, and the values stay set for later tests
    // in the same run.
    setenv("HALVEN_TEST_INHERITED", "kept", 1);
    setenv("NO_COLOR", "0", 1);
    // env on the command overrides the inherited NO_COLOR=0, while other variables pass through
    // unchanged.
    auto spawned = shell_command("echo \"$HALVEN_TEST_INHERITED $NO_COLOR\" >&2").env("NO_COLOR", "1").spawn();
    ASSERT_TRUE(spawned);
    auto events = collect(spawned->events);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(text(events[0]), "kept 1\n");
}

// We ignore SIGPIPE and SIGXFSZ, so that a write to a closed pipe or past the file size limit
// fails instead of ending us; the API process starts with the defaults all the same.
TEST(ChildProcess, StartsWithTheDefaultsOfTheSignalsWeIgnore) {
    // Ignored dispositions survive exec unless reset. Setting SIG_IGN around spawn therefore
    // checks that the child starts with default actions. The previous handlers are restored right
    // after spawn.
    auto pipe_before = std::signal(SIGPIPE, SIG_IGN);
    auto fsize_before = std::signal(SIGXFSZ, SIG_IGN);
    auto spawned = shell_command("grep '^SigIgn:' /proc/self/status >&2").spawn();
    std::signal(SIGPIPE, pipe_before);
    std::signal(SIGXFSZ, fsize_before);
    ASSERT_TRUE(spawned) << spawned.error();
    auto events = collect(spawned->events);
    ASSERT_GE(events.size(), 1u);
    const std::string line = text(events[0]);
    ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
    // SigIgn is a hex mask in which bit n-1 stands for signal n. substr(7) drops the label, and
    // stoull skips the whitespace before the digits. SIGPIPE, 13 on Linux, is bit 12, or 0x1000.
    const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
    for (int signal : {SIGPIPE, SIGXFSZ}) EXPECT_EQ(ignored & (1ULL << (signal - 1)), 0u) << "signal " << signal;
}

TEST(ChildProcess, DroppingTheHandleClosesTheChildsStandardInput) {
    auto spawned = shell_command("cat; echo stdin-closed >&2").spawn();
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spawned->child->write_stdin("hi\n", 3));
    // Destroying the child handle closes the write end of stdin, so cat reads end of input and
    // exits; events stay readable through spawned->events.
    spawned->child.reset();
    // Collected on another thread so that a child which never ends shows up as a timeout here
    // rather than a hang in the loop.
    auto result = std::async(std::launch::async, [&] { return collect(spawned->events); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "cat never saw end of input";
    auto events = result.get();
    // Standard output and error are read side by side, so their lines come in either order.
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::string> out, err;
    for (const auto& e : events) {
        if (e.kind == CommandEvent::Kind::Stdout) out.push_back(text(e));
        if (e.kind == CommandEvent::Kind::Stderr) err.push_back(text(e));
    }
    EXPECT_EQ(out, std::vector<std::string>{"hi\n"});
    EXPECT_EQ(err, std::vector<std::string>{"stdin-closed\n"});
    EXPECT_EQ(events.back().kind, CommandEvent::Kind::Terminated);
}

TEST(ChildProcess, AMissingProgramFailsToStartNamingIt) {
    auto spawned = Command("/nonexistent/halven-cli").arg("api").spawn();
    ASSERT_FALSE(spawned);
    // The message includes both the program path and the system's text for the missing file.
    EXPECT_NE(spawned.error().find("/nonexistent/halven-cli"), std::string::npos) << spawned.error();
    EXPECT_NE(spawned.error().find("No such file"), std::string::npos) << spawned.error();
}

TEST(ChildProcess, ACompanionIsLookedUpBesideOurOwnExecutable) {
    auto command = Command::sidecar("halven-cli");
    ASSERT_TRUE(command);
    auto own = halven::shell::current_executable_folder();
    ASSERT_TRUE(own);
    // sidecar resolves the name inside the folder that holds the running executable.
    EXPECT_EQ(command->program(), *own / "halven-cli");
}

TEST(ChildProcess, ReadersWaitWhileTheConsumerHasNotTakenTheEvent) {
    // Many lines, read slowly: nothing is lost and the order holds.
    auto spawned = shell_command("i=0; while [ $i -lt 200 ]; do echo line$i >&2; i=$((i+1)); done").spawn();
    ASSERT_TRUE(spawned);
    std::vector<std::string> lines;
    while (auto event = spawned->events->receive()) {
        if (event->kind == CommandEvent::Kind::Stderr) lines.push_back(text(*event));
        // Pausing every 50 lines keeps the reader threads waiting on the channel, so the test
        // checks that waiting neither loses nor reorders lines.
        if (lines.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(lines.size(), 200u);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "line" + std::to_string(i) + "\n");
}

TEST(BoundedChannel, AnAsyncReceiverIsCalledByTheNextSenderAndByCloseAfterwards) {
    halven::shell::BoundedChannel<int> channel;
    std::promise<std::optional<int>> first;
    // The callback is stored and runs when the next value arrives, here from the sender thread
    // calling send(7).
    channel.async_receive([&](std::optional<int> v) { first.set_value(v); });
    std::thread sender([&] { channel.send(7); });
    EXPECT_EQ(first.get_future().get(), 7);
    sender.join();
    std::promise<std::optional<int>> second;
    channel.async_receive([&](std::optional<int> v) { second.set_value(v); });
    // close hands the waiting callback an empty optional, and any send after close returns false.
    channel.close();
    EXPECT_EQ(second.get_future().get(), std::nullopt);
    EXPECT_FALSE(channel.send(8));
}

TEST(BoundedChannel, ASenderWaitsUntilItsValueIsTaken) {
    halven::shell::BoundedChannel<int> channel;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        channel.send(1);
        sent = true;
    });
    // The 50 ms pause gives send time to return if it did not wait; only the receive below
    // releases it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(channel.receive(), 1);
    sender.join();
    EXPECT_TRUE(sent.load());
}
