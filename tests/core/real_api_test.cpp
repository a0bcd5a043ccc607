// Every command's main path against the real halven-cli, export then import of a file, a status
// stream fed by a real listener, and zezodov-invoke as a developer runs it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "src/lib/backend/backend.hpp"
#include "tests/core/child_process.hpp"
#include "tests/core/fake_shell.hpp"

namespace halven::test {
namespace {

using nlohmann::json;

// Binds a TCP socket to loopback with port 0 (the zeroed address leaves sin_port at 0), so the
// kernel picks an unused port; getsockname reads that port back before the socket is closed and
// the number is handed on.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A selector that matches every record: all is true and the id and tag lists are empty.
const json kAll = {{"selector", {{"all", true}, {"ids", json::array()}, {"tags", json::array()}}}};

// Bases are built before members, so the runtime and FakeShell of CoreFixture exist before
// halven-cli is started by the cli member; each test gets its own config folder, port and
// halven-cli process.
class RealApiProcess : public ::testing::Test, protected CoreFixture {
protected:
    // Runs connect_backend detached on the fixture's runtime and then blocks the test thread for
    // up to 30 s until the app state reports the backend ready, rechecked whenever the shell
    // records an event and every 10 ms.
    void SetUp() override {
        boost::asio::co_spawn(runtime.context(),
                              lib::connect_backend("http://127.0.0.1:" + std::to_string(port), shell,
                                                   {20, std::chrono::milliseconds(50)}),
                              boost::asio::detached);
        ASSERT_TRUE(shell->wait_for([&] { return api::backend_ready(shell->app_state()); }, std::chrono::seconds(30)));
    }
    // Returns the resolved answer parsed as JSON; a call with no answer within the default 10 s is
    // recorded as a failure and yields a JSON null, so later checks fail instead of reading an
    // empty optional.
    json ok(std::string_view command, const json& args) {
        auto answer = invoke(command, args);
        if (!answer) {
            ADD_FAILURE() << command << " was not answered";
            return nullptr;
        }
        // A rejected answer is reported here but its text is still handed to json::parse below.
        EXPECT_EQ(answer->kind, api::Answer::Kind::Resolve) << command << ": " << answer->text;
        return json::parse(answer->text);
    }
    // Yields the "id" that the upsert answer carries, which later selectors name in their ids
    // list.
    std::string upsert(const json& record) { return ok("upsert", {{"record", record}})["id"].get<std::string>(); }

    // Members are built in declaration order: config_home and port must come before cli, whose
    // arguments and environment read them.
    std::string config_home = private_dir();
    int port = free_port();
    ChildProcess cli{{HALVEN_CLI, "api", "--grpc-addr", "127.0.0.1:" + std::to_string(port)},
                     {"XDG_CONFIG_HOME=" + config_home, "NO_COLOR=1"}};
};

// halven-cli starts on an empty config folder, so the first list and get_tags both answer empty
// arrays.
TEST_F(RealApiProcess, TheSevenCallsReadAndChangeWhatTheApiProcessStores) {
    EXPECT_EQ(ok("list", kAll), json::array());
    EXPECT_EQ(ok("get_tags", json::object()), json::array());

    const std::string id = upsert({{"tags", {"work"}}, {"conn", {{"remoteAddr", "127.0.0.1:9"}, {"name", "one"}}}});
    EXPECT_FALSE(id.empty());
    auto listed = ok("list", kAll);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(listed[0]["conn"]["name"], "one");
    EXPECT_EQ(ok("get_tags", json::object()), json({"work"}));

    // The selector names just the new id; with no listener started, its status reports it as not
    // listening.
    auto status = ok("get_status", {{"selector", {{"all", false}, {"ids", {id}}, {"tags", json::array()}}}});
    EXPECT_FALSE(status["listeners"][id]["listening"].get<bool>());

    // halven-cli reads XDG_CONFIG_HOME, so a routes.json written under its folder is what
    // fetch_routes is expected to return for that server URL, with no gateway contacted.
    std::ofstream(config_home + "/halven-cli/routes.json")
        << R"({"https://gw.example": [{"id": "r1", "name": "Route one", "type": "tcp", "from": "tcp://a:1"}]})";
    auto routes = ok("fetch_routes", {{"request", {{"serverUrl", "https://gw.example"}}}});
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0]["name"], "Route one");
    EXPECT_TRUE(routes[0]["connectCommand"].is_null());

    // A delete resolves to an empty JSON object.
    EXPECT_EQ(ok("delete", {{"selector", {{"all", false}, {"ids", {id}}, {"tags", json::array()}}}}), json::object());
    EXPECT_EQ(ok("list", kAll), json::array());
}

// Each queued dialog answer is taken once, so the file is queued again before import: the first
// answer goes to export's save dialog, the second to import's open dialog.
TEST_F(RealApiProcess, AnExportFileImportsBackTheRecordsItHolds) {
    upsert({{"tags", {"a"}}, {"conn", {{"remoteAddr", "127.0.0.1:9"}, {"name", "first"}}}});
    upsert({{"tags", {"b"}}, {"conn", {{"remoteAddr", "127.0.0.1:10"}, {"name", "second"}}}});
    const std::string file = private_dir() + "/export.json";
    shell->answer_dialogs_with(api::FileChoice{file});
    EXPECT_EQ(ok("export", {{"exportRequest", {{"selector", kAll["selector"]}, {"removeTags", false}, {"format", 2}}}}),
              "Connection export complete");
    EXPECT_EQ(ok("delete", kAll), json::object());
    EXPECT_EQ(ok("list", kAll), json::array());

    shell->answer_dialogs_with(api::FileChoice{file});
    EXPECT_EQ(ok("import", json::object()), "Import successful");
    std::set<std::string> names;
    for (auto& record : ok("list", kAll)) names.insert(record["conn"]["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"first", "second"}));
}

// The listener binds a second free port, taken apart from the port halven-cli serves on.
TEST_F(RealApiProcess, StartingAListenerIsForwardedAsAStatusUpdate) {
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    const std::string id = upsert(
        {{"tags", json::array()}, {"conn", {{"remoteAddr", "127.0.0.1:9"}, {"listenAddr", listen}, {"protocol", 1}}}});
    // start_status_updates resolves to JSON null; the updates then arrive as status_update events
    // recorded by the shell.
    EXPECT_EQ(ok("start_status_updates", {{"connectionId", id}}), nullptr);
    auto update = ok("update", {{"updateRequest", {{"connectionIds", {id}}, {"connected", true}}}});
    EXPECT_TRUE(update["listeners"][id]["listening"].get<bool>()) << update.dump();

    auto listening = [&] {
        for (auto& e : shell->events()) {
            if (e.name != "status_update") continue;
            auto payload = json::parse(e.payload);
            // Status 5 is the value the test takes as the LISTENING update, as its failure message
            // says.
            if (payload["id"] == id && payload["status"] == 5) return true;
        }
        return false;
    };
    // The closing update turns the listener off again before the fixture stops halven-cli.
    EXPECT_TRUE(shell->wait_for(listening)) << "no LISTENING update for " << id;
    (void)ok("update", {{"updateRequest", {{"connectionIds", {id}}, {"connected", false}}}});
}

// zezodov-invoke, started the way a developer starts it: it launches halven-cli beside itself.
struct InvokeResult {
    std::vector<std::string> lines;
    int status;
};

// The program path is put in front of the arguments; every output line is read until the stream
// ends, and only then is the exit status waited for.
InvokeResult run_invoke(const std::string& config_home, std::vector<std::string> args) {
    args.insert(args.begin(), ZEZODOV_INVOKE);
    ChildProcess tool(args, {"XDG_CONFIG_HOME=" + config_home});
    InvokeResult result;
    while (auto line = tool.read_line()) result.lines.push_back(*line);
    result.status = tool.wait();
    return result;
}

// Exit status 0 goes with an ok line, 1 with an err line, and 2 with no output at all, for usage
// errors: missing command, bad --events value, both paths given, unknown flag, arguments that are
// not JSON, or an extra argument.
TEST(ZezodovInvoke, PrintsWhatThePageWouldReceiveWithItsExitStatus) {
    const std::string home = private_dir();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        int status;
    };
    const std::vector<Case> cases = {
        {{"get_tags"}, {"ok []"}, 0},
        {{"List"}, {R"(err "Command List not found")"}, 1},
        {{"list"},
         {R"(err "invalid args `selector` for command `list`: command list missing required key selector")"},
         1},
        {{"--no-wait", "get_tags"}, {R"(err "Could not acquire client")"}, 1},
        {{"--cancel-dialog", "import"}, {R"(err "User canceled file selection")"}, 1},
        {{"--no-wait", "--events", "0.5", "wait_for_backend"}, {"ok true", "event backend_ready true"}, 0},
        {{}, {}, 2},
        {{"--events"}, {}, 2},
        {{"--events", "soon", "get_tags"}, {}, 2},
        {{"--save-path", "a", "--open-path", "b", "export"}, {}, 2},
        {{"--bogus", "get_tags"}, {}, 2},
        {{"list", "{not json"}, {}, 2},
        {{"list", "{}", "extra"}, {}, 2},
    };
    // joined is only a label that names the failing case in the message.
    for (const auto& c : cases) {
        auto result = run_invoke(home, c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(result.lines, c.lines) << joined;
        EXPECT_EQ(result.status, c.status) << joined;
    }
}

// A wrong key is not reported by every command (import and get_tags read none), so the help
// must name the key that each command reads.
TEST(ZezodovInvoke, HelpPrintsTheUsageWithEachCommandAndTheKeyOfItsArgument) {
    // rfind(prefix, 0) == 0 checks that the first line starts with the usage text.
    auto result = run_invoke(private_dir(), {"--help"});
    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines[0].rfind("usage: zezodov-invoke [--endpoint URL]", 0), 0u) << result.lines[0];
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"list", R"({"selector":)"},        {"delete", R"({"selector":)"},
        {"upsert", R"({"record":)"},        {"get_tags", "{}"},
        {"get_status", R"({"selector":)"},  {"update", R"({"updateRequest":)"},
        {"export", R"({"exportRequest":)"}, {"import", "{}"},
        {"fetch_routes", R"({"request":)"}, {"start_status_updates", R"({"connectionId":)"},
        {"wait_for_backend", "{}"},
    };
    // Each command's help line starts with two spaces, its name and a space, so the name must
    // match whole; its line must then show the key its argument reads.
    for (const auto& [command, argument] : commands) {
        auto line = std::find_if(result.lines.begin(), result.lines.end(),
                                 [&](const std::string& l) { return l.rfind("  " + command + " ", 0) == 0; });
        ASSERT_NE(line, result.lines.end()) << command << " is not listed";
        EXPECT_NE(line->find(argument), std::string::npos) << *line;
    }
}

// The stream floods: every update pushed while the previous one was printed must be printed
// too, in order, and not only once --events has run out.
TEST(ZezodovInvoke, PrintsAFastStreamAsItComesInOrderWithNothingLeftOut) {
    // The scripted server's stream is read for 3 s; after the "ok null" answer, line i must carry
    // peerAddr "peer-i", so any dropped or reordered update shows up as a mismatch at its index.
    ScriptedApiServer server;
    auto result = run_invoke(private_dir(), {"--endpoint", server.endpoint, "--events", "3", "start_status_updates",
                                             R"({"connectionId": "flood"})"});
    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines[0], "ok null");
    std::size_t printed = 0;
    for (std::size_t i = 1; i < result.lines.size(); ++i) {
        const std::string prefix = "event status_update ";
        ASSERT_EQ(result.lines[i].rfind(prefix, 0), 0u) << result.lines[i];
        ASSERT_EQ(json::parse(result.lines[i].substr(prefix.size()))["peerAddr"], "peer-" + std::to_string(i)) << i;
        ++printed;
    }
    // A loaded machine still prints thousands in 3 s; a loop that sleeps through them prints a few.
    EXPECT_GT(printed, 300u);
}

// The export file goes in a folder of its own, apart from the config home that halven-cli stores
// its records in.
TEST(ZezodovInvoke, ExportsToAndImportsFromTheGivenPaths) {
    const std::string home = private_dir();
    const std::string file = private_dir() + "/connections.json";
    auto upserted =
        run_invoke(home, {"upsert", R"({"record": {"tags": [], "conn": {"remoteAddr": "h:1", "name": "n"}}})"});
    ASSERT_EQ(upserted.status, 0);
    EXPECT_EQ(
        run_invoke(
            home,
            {"--save-path", file, "export",
             R"({"exportRequest": {"selector": {"all": true, "ids": [], "tags": []}, "removeTags": false, "format": 2}})"})
            .lines,
        std::vector<std::string>{R"(ok "Connection export complete")"});
    // Deleting every record in between means that a list showing name "n" after the import can
    // only come from the file.
    EXPECT_EQ(run_invoke(home, {"delete", R"({"selector": {"all": true, "ids": [], "tags": []}})"}).lines,
              std::vector<std::string>{"ok {}"});
    EXPECT_EQ(run_invoke(home, {"--open-path", file, "import"}).lines,
              std::vector<std::string>{R"(ok "Import successful")"});
    auto listed = run_invoke(home, {"list", R"({"selector": {"all": true, "ids": [], "tags": []}})"});
    ASSERT_EQ(listed.lines.size(), 1u);
    EXPECT_NE(listed.lines[0].find(R"("name":"n")"), std::string::npos) << listed.lines[0];
}

}  // namespace
}  // namespace halven::test
