// The commands against a scripted grpc++ server: error statuses and their texts, the reply size
// limit, a slow reply while other calls proceed, export and import with their dialogs and files,
// and status streams that end, fail or run twice.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/lib/backend/backend.hpp"
#include "tests/core/child_process.hpp"
#include "tests/core/fake_shell.hpp"

namespace halven::test {
namespace {

using nlohmann::json;

// The ids double as instructions to the scripted server, as the tests below use them: "not_found",
// "fail", "big:N", "slow".
json selector_of(std::vector<std::string> ids) {
    return {{"selector", {{"all", false}, {"ids", ids}, {"tags", json::array()}}}};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted, so comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Commands : public ::testing::Test, protected CoreFixture {
protected:
    // Every test starts connected: the backend task runs against this test's own server, and SetUp
    // waits until the state says ready.
    void SetUp() override {
        boost::asio::co_spawn(runtime.context(),
                              lib::connect_backend(server.endpoint, shell, {10, std::chrono::milliseconds(10)}),
                              boost::asio::detached);
        ASSERT_TRUE(shell->wait_for([&] { return api::backend_ready(shell->app_state()); }));
    }
    std::vector<Event> status_events() {
        std::vector<Event> out;
        for (auto& e : shell->events()) {
            if (e.name == "status_update") out.push_back(e);
        }
        return out;
    }
    // Keeps only records of "zezodov_lib::api", the target of the status stream's warnings and
    // errors, so the connection task's own lines are left out.
    std::vector<LogRecord> api_records() {
        std::vector<LogRecord> out;
        for (auto& r : capture.records()) {
            if (r.target == "zezodov_lib::api") out.push_back(r);
        }
        return out;
    }
    // Members are built in declaration order, so the server is up and the folder exists before
    // SetUp connects.
    LogCapture capture;
    ScriptedApiServer server;
    // A fresh folder for each test, so folder_entries sees only what the test and the export made.
    std::string dir = private_dir();
};

TEST_F(Commands, EachCommandAnswersItsReplyAsThePageReceivesIt) {
    struct Case {
        std::string command;
        json args;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"list", selector_of({}), "[]"},
        {"delete", selector_of({"x"}), "{}"},
        {"get_tags", json::object(), R"(["a","b"])"},
        {"update",
         {{"updateRequest", {{"connectionIds", {"c2"}}, {"connected", true}}}},
         R"({"listeners":{"c2":{"last_error":null,"listen_addr":null,"listening":true}}})"},
        {"get_status", selector_of({}),
         R"({"listeners":{"c1":{"last_error":null,"listen_addr":"127.0.0.1:1","listening":false}}})"},
    };
    // Each failure names its command, since all the cases share one test.
    for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), resolved(c.reply)) << c.command;

    // upsert answers the stored record, not the one sent.
    auto upserted = invoke("upsert", {{"record", {{"tags", {"mine"}}}}});
    ASSERT_TRUE(upserted && upserted->kind == api::Answer::Kind::Resolve);
    auto stored = json::parse(upserted->text);
    EXPECT_EQ(stored["id"], "stored-1");
    EXPECT_EQ(stored["tags"], json({"mine", "stored"}));

    // The route comes back named after the serverUrl that was sent, with connectCommand null.
    auto routes = invoke("fetch_routes", {{"request", {{"serverUrl", "https://gw.example"}}}});
    ASSERT_TRUE(routes && routes->kind == api::Answer::Kind::Resolve) << (routes ? routes->text : "none");
    auto route = json::parse(routes->text).at(0);
    EXPECT_EQ(route["name"], "https://gw.example");
    EXPECT_TRUE(route["connectCommand"].is_null());
}

TEST_F(Commands, AFailedCallAnswersGrpcCallFailedWithTheStatusText) {
    // A status without a message is written with its code's description only. When there is a
    // message, as below, it follows in double quotes with its special characters escaped.
    EXPECT_EQ(invoke("list", selector_of({"not_found"})),
              rejected("gRPC call failed: code: 'Some requested entity was not found'"));
    EXPECT_EQ(invoke("delete", selector_of({"fail"})),
              rejected(R"(gRPC call failed: code: 'Internal error', message: "store \"locked\"\\\nretry")"));
}

TEST_F(Commands, AReplyOfExactlyFourMebibytesIsAcceptedAndOneByteMoreIsRefused) {
    // A Records message with one record whose conn holds only a name of n bytes is
    // n + 3 (name) + 3 (conn) + 4 (record) bytes long, for n between 2^14 and 2^21 - 1 ... and
    // 4 MiB needs four-byte lengths: n + 5 + 5 + 5 bytes.
    const std::size_t limit = 4194304;
    // A name of 4194304 - 15 = 4194289 bytes makes a reply of exactly 4194304 bytes. One more name
    // byte makes 4194305, the size the error reports.
    const std::size_t name_for_limit = limit - 15;
    auto fits = invoke("list", selector_of({"big:" + std::to_string(name_for_limit)}));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->kind, api::Answer::Kind::Resolve) << fits->text.substr(0, 200);
    EXPECT_EQ(invoke("list", selector_of({"big:" + std::to_string(name_for_limit + 1)})),
              rejected("gRPC call failed: code: 'Operation was attempted past the valid range', message: \"Error, "
                       "decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes\""));
}

TEST_F(Commands, ASlowReplyDoesNotHoldUpOtherCalls) {
    PendingAnswer slow;
    auto responder = slow.responder();
    // invoke_handler returns once the call is under way; the answer arrives later through the
    // responder.
    ASSERT_TRUE(api::invoke_handler(shell, "list", selector_of({"slow"}), responder));
    // Gives the slow call time to reach the server before the quick calls start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(invoke("get_tags", json::object(), std::chrono::milliseconds(1000)), resolved(R"(["a","b"])"));
    // Five quick answers, each within a second, while the slow call is still open, show that the
    // calls run side by side.
    EXPECT_EQ(slow.count(), 0u) << "the slow call answered before the quick ones";
    auto answer = slow.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, api::Answer::Kind::Resolve);
    EXPECT_EQ(json::parse(answer->text).at(0)["id"], "slow");
}

TEST_F(Commands, ExportWritesTheReplyBytesIntoANewOwnerOnlyFileOrAnExistingOne) {
    const json args = {{"exportRequest", {{"removeTags", false}, {"format", 2}}}};
    const std::string path = dir + "/halven-desktop-connections";
    shell->answer_dialogs_with(api::FileChoice{path});
    EXPECT_EQ(invoke("export", args), resolved(R"("Connection export complete")"));
    // The scripted server's export reply is "exported:" followed by the format number, and the
    // file holds exactly those bytes.
    EXPECT_EQ(read_file(path), "exported:2");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(shell->save_dialogs().size(), 1u);
    const auto options = shell->save_dialogs()[0];
    EXPECT_EQ(options.filter_name, "halven-connection-export");
    EXPECT_EQ(options.filter_extensions, std::vector<std::string>{"json"});
    EXPECT_EQ(options.suggested_name, "halven-desktop-connections");

    // An existing, longer, world-readable file is replaced: the keys never sit in a file that
    // others may read, and nothing is left beside it.
    std::ofstream(path) << "a much longer earlier export";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    shell->answer_dialogs_with(api::FileChoice{path});
    EXPECT_EQ(invoke("export", {{"exportRequest", {{"removeTags", true}, {"format", 7}}}}),
              resolved(R"("Connection export complete")"));
    EXPECT_EQ(read_file(path), "exported:7");
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary or backup name is left beside the file.
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"halven-desktop-connections"});
}

// Lets this process write no file past `bytes` while it lives: a write that would go further
// fails with EFBIG, as on a full disk the write fails part-way.
class FileSizeLimit {
public:
    // RLIMIT_FSIZE applies to the whole process, so the export's writes, made in this process, are
    // held to it too.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Past the limit the kernel sends SIGXFSZ, which by default ends the process. With the
        // signal ignored, the write fails with EFBIG instead.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft limit again.
        rlimit limit{bytes, previous_.rlim_max};
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores the limit and the earlier handler when the scope ends, even if an assertion inside
    // it failed.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    bool ok() const { return ok_; }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(Commands, AnExportThatCannotBeWrittenWholeLeavesTheEarlierExportAndNoPartialFile) {
    const std::string path = dir + "/earlier.json";
    const std::string earlier = "an earlier valid export of many bytes";
    std::ofstream(path) << earlier;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    shell->answer_dialogs_with(api::FileChoice{path});
    std::optional<api::Answer> answer;
    {
        // "exported:2" is 10 bytes: the first 4 land, the rest fails.
        FileSizeLimit limit(4);
        ASSERT_TRUE(limit.ok());
        // The export runs inside the scope, so the limit is gone before the checks read or write
        // anything.
        answer = invoke("export", {{"exportRequest", {{"removeTags", false}, {"format", 2}}}});
    }
    // Error 27 is EFBIG.
    EXPECT_EQ(answer, rejected("File too large (os error 27)"));
    // The earlier export is whole and unchanged.
    EXPECT_EQ(read_file(path), earlier);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"earlier.json"});

    // An existing folder at the chosen path is not replaced either.
    const std::string folder = dir + "/a-folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    shell->answer_dialogs_with(api::FileChoice{folder});
    EXPECT_EQ(invoke("export", {{"exportRequest", {{"removeTags", false}, {"format", 2}}}}),
              rejected("Is a directory (os error 21)"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"a-folder", "earlier.json"}));
}

TEST_F(Commands, ExportWritesTheFileThatThePathNamesUnderEveryOneOfItsNames) {
    const json args = {{"exportRequest", {{"removeTags", false}, {"format", 2}}}};
    const std::string exported = "exported:2";
    struct Case {
        std::string what;
        std::function<std::string()> plant;  // returns the path that the dialog answers
        std::function<void()> check;
        std::string made = {};  // the one name the export adds to the folder, if any
    };
    auto mode_of = [](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    // 255 bytes is NAME_MAX on Linux, the longest name a single folder entry can have.
    const std::string longest = dir + "/" + std::string(255, 'n');
    const std::string sub = dir + "/sub";
    const std::vector<Case> cases = {
        {"a new file with a name of 255 bytes", [&] { return longest; },
         [&] {
             EXPECT_EQ(read_file(longest), exported);
             EXPECT_EQ(mode_of(longest), 0600u);
         },
         std::string(255, 'n')},
        {"a symbolic link to an earlier export",
         [&] {
             std::ofstream(dir + "/target.json") << "an earlier export";
             std::filesystem::create_symlink("target.json", dir + "/link.json");
             return dir + "/link.json";
         },
         [&] {
             EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.json"));
             std::error_code ec;
             EXPECT_EQ(std::filesystem::read_symlink(dir + "/link.json", ec), "target.json");
             EXPECT_EQ(read_file(dir + "/target.json"), exported);
             EXPECT_EQ(mode_of(dir + "/target.json"), 0600u);
         }},
        {"a chain of relative links through another folder",
         [&] {
             std::filesystem::create_directory(sub);
             std::ofstream(dir + "/final.json") << "an earlier export";
             std::filesystem::create_symlink("sub/hop", dir + "/chain.json");
             std::filesystem::create_symlink("../final.json", sub + "/hop");
             return dir + "/chain.json";
         },
         [&] {
             EXPECT_TRUE(std::filesystem::is_symlink(dir + "/chain.json"));
             EXPECT_TRUE(std::filesystem::is_symlink(sub + "/hop"));
             EXPECT_EQ(read_file(dir + "/final.json"), exported);
             EXPECT_EQ(folder_entries(sub), std::vector<std::string>{"hop"});
         }},
        {"a link to a file that does not exist yet",
         [&] {
             // The export creates made.json through the dangling link, and made adds that name to
             // the expected folder.
             std::filesystem::create_symlink("made.json", dir + "/dangling.json");
             return dir + "/dangling.json";
         },
         [&] {
             EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangling.json"));
             EXPECT_EQ(read_file(dir + "/made.json"), exported);
             EXPECT_EQ(mode_of(dir + "/made.json"), 0600u);
         },
         "made.json"},
        {"one of two hard links of an earlier export",
         [&] {
             // The earlier contents are longer than the new export, so both names reading exactly
             // the new bytes shows the old tail is gone. A link count of 2 shows the same file was
             // written, rather than a new file put under one name.
             std::ofstream(dir + "/first.json") << "an earlier export, longer than the new one";
             std::filesystem::create_hard_link(dir + "/first.json", dir + "/second.json");
             return dir + "/first.json";
         },
         [&] {
             EXPECT_EQ(read_file(dir + "/first.json"), exported);
             EXPECT_EQ(read_file(dir + "/second.json"), exported);
             EXPECT_EQ(std::filesystem::hard_link_count(dir + "/first.json"), 2u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so leftovers from one case cannot satisfy the
        // next.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        const std::string chosen = c.plant();
        // The expected entries are taken after planting: what the case made, plus at most the one
        // name the export adds.
        auto expected_entries = folder_entries(dir);
        if (!c.made.empty()) expected_entries.push_back(c.made);
        std::sort(expected_entries.begin(), expected_entries.end());
        shell->answer_dialogs_with(api::FileChoice{chosen});
        EXPECT_EQ(invoke("export", args), resolved(R"("Connection export complete")"));
        c.check();
        // Nothing is left beside the file.
        EXPECT_EQ(folder_entries(dir), expected_entries);
    }
}

// Keeps any new name from being made in a folder while it lives, as for a user who may write a
// file there but not the folder: the folder is closed to writing, or, for root, whom the mode
// does not stop, made immutable (the files in it stay writable).
class FolderWithoutNewNames {
public:
    explicit FolderWithoutNewNames(std::string folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            // Mode 0500 keeps read and search, so the file inside can still be opened while no
            // name can be added.
            ok_ = ::chmod(folder_.c_str(), 0500) == 0;
            return;
        }
        FileDescriptorGuard fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        // If the folder cannot be opened or its flags cannot be read, ok_ stays false and the
        // caller skips.
        if (fd.fd < 0 || ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        ok_ = ::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~FolderWithoutNewNames() {
        // Nothing to undo when the constructor did not succeed.
        if (!ok_) return;
        if (::geteuid() != 0) {
            ::chmod(folder_.c_str(), 0700);
            return;
        }
        FileDescriptorGuard fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (fd.fd >= 0 && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags);
        }
    }
    bool ok() const { return ok_; }

private:
    // Closes the descriptor on every return path of the constructor and destructor.
    struct FileDescriptorGuard {
        explicit FileDescriptorGuard(int f) : fd(f) {}
        ~FileDescriptorGuard() {
            if (fd >= 0) ::close(fd);
        }
        int fd;
    };
    std::string folder_;
    bool ok_ = false;
};

TEST_F(Commands, AFileThatCannotBeReplacedIsRewrittenInPlaceAndAFullDiskLeavesItWhole) {
    const json args = {{"exportRequest", {{"removeTags", false}, {"format", 2}}}};
    // Shorter than the new export, so that writing it in place has to grow the file.
    const std::string earlier = "old";
    struct Case {
        std::string what;
        std::string path;
        std::vector<std::string> names;  // every name of the file
        bool closed_folder;
    };
    const std::string closed = dir + "/closed";
    const std::vector<Case> cases = {
        {"one of two hard links", dir + "/first.json", {dir + "/first.json", dir + "/second.json"}, false},
        {"a writable file in a folder where no file can be made", closed + "/only.json", {closed + "/only.json"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(closed);
        // The earlier export goes to the first name; the other names are hard links to it.
        std::ofstream(c.names[0]) << earlier;
        for (std::size_t i = 1; i < c.names.size(); ++i) std::filesystem::create_hard_link(c.names[0], c.names[i]);
        // Held in an optional, so the folder is closed only for its own case and opened again
        // before the names are removed.
        std::optional<FolderWithoutNewNames> no_new_names;
        if (c.closed_folder) {
            no_new_names.emplace(closed);
            // GTEST_SKIP returns from the test, so nothing after it runs.
            if (!no_new_names->ok()) GTEST_SKIP() << "no folder here can be closed to new names";
        }
        // Taken before both exports, to show that neither adds a name to the folder.
        const auto entries = folder_entries(std::filesystem::path(c.path).parent_path());
        shell->answer_dialogs_with(api::FileChoice{c.path});

        // The disk fills before the new export fits: the earlier one stays, whole, under every name.
        std::optional<api::Answer> answer;
        {
            // The new export is 10 bytes, and a limit of 5 stops it part-way, while the earlier 3
            // bytes fit under it.
            FileSizeLimit limit(5);
            ASSERT_TRUE(limit.ok());
            answer = invoke("export", args);
        }
        EXPECT_EQ(answer, rejected("File too large (os error 27)"));
        for (const auto& name : c.names) EXPECT_EQ(read_file(name), earlier) << name;

        shell->answer_dialogs_with(api::FileChoice{c.path});
        EXPECT_EQ(invoke("export", args), resolved(R"("Connection export complete")"));
        for (const auto& name : c.names) EXPECT_EQ(read_file(name), "exported:2") << name;
        // An unchanged link count shows the file was rewritten in place, not replaced under one of
        // its names.
        EXPECT_EQ(std::filesystem::hard_link_count(c.path), c.names.size());
        EXPECT_EQ(folder_entries(std::filesystem::path(c.path).parent_path()), entries);
        // The folder is opened again before its file is removed, since removing a name needs write
        // access to the folder.
        no_new_names.reset();
        for (const auto& name : c.names) std::filesystem::remove(name);
    }
}

// An in-place rewrite holds the file for itself from its first write to its flush, also against a
// rewrite in this process (the export of a page that has since been reloaded): it waits while
// another writer holds the file, and gives up when that lasts, leaving the file as it was.
TEST_F(Commands, AnInPlaceRewriteWaitsWhileAnotherWriterHoldsTheFileAndGivesUpAfterTenSeconds) {
    const json args = {{"exportRequest", {{"removeTags", false}, {"format", 2}}}};
    const std::string path = dir + "/first.json";
    std::ofstream(path) << "old";
    std::filesystem::create_hard_link(path, dir + "/second.json");
    struct Case {
        std::string what;
        std::chrono::milliseconds held;  // how long the other writer holds the file
        std::optional<api::Answer> answer;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"held for half a second", 500ms, resolved(R"("Connection export complete")"), "exported:2"},
        {"held for longer than ten seconds", 12s,
         rejected("Another export or program is writing the file: Resource temporarily unavailable (os error 11)"),
         "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same 3-byte file.
        std::ofstream(path) << "old";
        // An open file description of its own, as another process's or another export's.
        const int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // Zero-initialised: start 0 and length 0 cover the whole file, and l_pid must be 0 for an
        // OFD lock.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);
        const auto start = std::chrono::steady_clock::now();
        std::thread writer([&] {
            // Closing the only descriptor of that description drops its lock once the hold time
            // has passed.
            std::this_thread::sleep_for(c.held);
            ::close(other);
        });
        shell->answer_dialogs_with(api::FileChoice{path});
        // The 20 s limit outlasts the 12 s hold, so the give-up answer comes from the export's own
        // wait.
        const auto answer = invoke("export", args, 20s);
        const auto waited = std::chrono::steady_clock::now() - start;
        writer.join();
        EXPECT_EQ(answer, c.answer);
        // The export answers no earlier than the release at 500 ms or, for the long hold, its own
        // 10 s limit.
        EXPECT_GE(waited, std::min<std::chrono::steady_clock::duration>(c.held, 10s));
        EXPECT_EQ(read_file(path), c.file);
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"first.json", "second.json"}));
    }
}

// Whatever is not a regular file is refused and left as it was, however the chosen path reaches
// it: replacing a device node or a FIFO by a file of keys breaks whatever relies on it.
TEST_F(Commands, ExportRefusesWhatIsNotARegularFileAndLeavesItAsItWas) {
    const json args = {{"exportRequest", {{"removeTags", false}, {"format", 2}}}};
    auto kind_of = [](const std::string& path) {
        struct stat info {};
        // lstat does not follow links, so it reports the kind of the thing itself and of each
        // link.
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & S_IFMT;
    };
    struct Case {
        std::string what;
        std::function<void()> plant;  // makes dir/thing, a symbolic link dir/link to it, and more
        mode_t kind;
        bool needs_root = false;
    };
    const std::string thing = dir + "/thing";
    const std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(thing.c_str(), 0600), 0); }, S_IFIFO},
        {"a socket",
         [&] {
             // Binding a Unix socket to a path creates a socket file there, and the file stays
             // after close.
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", thing.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         S_IFSOCK},
        // The null device's numbers, made here so that no real device is at stake.
        {"a character device", [&] { ASSERT_EQ(::mknod(thing.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); }, S_IFCHR,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // mknod of a character device needs root, so that case is skipped for other users.
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "skipped " << c.what << ": making a device node needs root\n";
            continue;
        }
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/sub");
        c.plant();
        // Three routes reach the same thing: its own path, a link beside it, and a relative link
        // in sub that goes through that link.
        std::filesystem::create_symlink("thing", dir + "/link");
        std::filesystem::create_symlink("../link", dir + "/sub/hop");
        for (const std::string& chosen : {thing, dir + "/link", dir + "/sub/hop"}) {
            SCOPED_TRACE(chosen);
            const auto entries = folder_entries(dir);
            shell->answer_dialogs_with(api::FileChoice{chosen});
            // Error 22 is EINVAL.
            EXPECT_EQ(invoke("export", args, 5s), rejected("Invalid argument (os error 22)"));
            EXPECT_EQ(kind_of(thing), c.kind);
            EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link"));
            EXPECT_EQ(folder_entries(dir), entries);
        }
    }
}

TEST_F(Commands, ExportFailuresLeaveTheFileSystemAsItWas) {
    const std::string path = dir + "/out.json";
    const json args = {{"exportRequest", {{"removeTags", false}, {"format", 2}}}};
    // Cancelled, and a location that is not a local path.
    EXPECT_EQ(invoke("export", args), rejected("User canceled file selection"));
    // A choice without a local path is refused before anything is written.
    shell->answer_dialogs_with(api::FileChoice{std::nullopt});
    EXPECT_EQ(invoke("export", args), rejected("Error determining filepath"));
    // The API process refuses: the status text alone.
    shell->answer_dialogs_with(api::FileChoice{path});
    // Format 99 makes the scripted server refuse. This answer carries the status text with no
    // "gRPC call failed" in front.
    EXPECT_EQ(invoke("export", {{"exportRequest", {{"removeTags", false}, {"format", 99}}}}),
              rejected(R"(code: 'Client specified an invalid argument', message: "bad format")"));
    // A refused call creates no file.
    EXPECT_FALSE(std::ifstream(path).good());
    // The folder does not exist.
    shell->answer_dialogs_with(api::FileChoice{dir + "/missing/out.json"});
    EXPECT_EQ(invoke("export", args), rejected("No such file or directory (os error 2)"));
}

TEST_F(Commands, ImportSendsTheWholeFileAndWordsItsFailures) {
    const std::string good = dir + "/good.json", rejected_file = dir + "/reject.json";
    std::ofstream(good) << "anything the API process takes";
    std::ofstream(rejected_file) << "reject";
    shell->answer_dialogs_with(api::FileChoice{good});
    EXPECT_EQ(invoke("import", json::object()), resolved(R"("Import successful")"));
    shell->answer_dialogs_with(api::FileChoice{rejected_file});
    EXPECT_EQ(invoke("import", json::object()),
              rejected(R"(import call failed: code: 'Client specified an invalid argument', message: "bad data")"));
    // Each answer serves one dialog, so this third call finds none and is cancelled.
    EXPECT_EQ(invoke("import", json::object()), rejected("User canceled file selection"));
    shell->answer_dialogs_with(api::FileChoice{std::nullopt});
    EXPECT_EQ(invoke("import", json::object()), rejected("Error determining filepath"));
    shell->answer_dialogs_with(api::FileChoice{dir + "/absent.json"});
    EXPECT_EQ(invoke("import", json::object()), rejected("No such file or directory (os error 2)"));
    shell->answer_dialogs_with(api::FileChoice{dir});
    EXPECT_EQ(invoke("import", json::object()), rejected("Is a directory (os error 21)"));
    // Six calls open six dialogs, including the cancelled and failed ones.
    EXPECT_EQ(shell->open_dialogs(), 6);
}

TEST_F(Commands, ImportReadsOnlyARegularFile) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/dev/zero", "Invalid argument (os error 22)"},  // endless: must not be read at all
        {fifo, "Invalid argument (os error 22)"},         // no writer: must not wait for one
        {dir, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        shell->answer_dialogs_with(api::FileChoice{c.path});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(invoke("import", json::object(), 5s), rejected(c.error)) << c.path;
        // Each refusal comes within 5 s, so neither the endless device nor the FIFO without a
        // writer was read.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.path;
    }
}

TEST_F(Commands, AnImportIsSentOnlyWhenItsRequestFitsInTheFourMebibytesTheApiProcessTakes) {
    // The request is the file behind the key of its field (one byte) and its length (four bytes
    // at these sizes): 5 bytes more than the file. The scripted server takes up to 4,194,304.
    const std::string ok = R"("Import successful")";
    const std::string too_large = "File too large (os error 27)";
    struct Case {
        std::uintmax_t file_size;
        api::Answer answer;
    };
    // The two accepted sizes give requests of 4194303 and 4194304 bytes. The first refused size,
    // 4194300, would make 4194305, and the larger ones check that the refusal holds above it too.
    const std::vector<Case> cases = {
        {4194298, resolved(ok)},  // request of 4,194,303 bytes
        {4194299, resolved(ok)},  // exactly 4,194,304
        {4194300, rejected(too_large)}, {4194301, rejected(too_large)}, {4194302, rejected(too_large)},
        {4194303, rejected(too_large)}, {4194304, rejected(too_large)}, {4194305, rejected(too_large)},
    };
    const std::string file = dir + "/boundary.json";
    for (const auto& c : cases) {
        // The temporary ofstream creates or empties the file, and resize_file then grows it with
        // zero bytes to the case's size.
        std::filesystem::resize_file((std::ofstream(file), file), c.file_size);
        shell->answer_dialogs_with(api::FileChoice{file});
        auto answer = invoke("import", json::object());
        // An oversized file is refused locally as EFBIG, so its request never goes out.
        EXPECT_EQ(answer, c.answer) << c.file_size << " bytes";
    }
}

TEST_F(Commands, AStreamThatEndsIsForwardedInOrderAndEndsSilently) {
    // Starting the stream resolves with null at once; the updates come later as status_update
    // events.
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "three"}}), resolved("null"));
    ASSERT_TRUE(shell->wait_for([&] { return status_events().size() >= 3; }));
    // The pause lets any extra update arrive, so a count of exactly 3 shows the stream ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto events = status_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(
        events[0].payload,
        R"({"id":"three","peerAddr":"peer-1","status":3,"lastError":null,"authUrl":null,"ts":"2023-11-14T22:13:21Z"})");
    EXPECT_NE(events[1].payload.find("peer-2"), std::string::npos);
    EXPECT_NE(events[2].payload.find("peer-3"), std::string::npos);
    // An ended stream logs nothing.
    EXPECT_TRUE(api_records().empty());
}

TEST_F(Commands, AStreamThatFailsAfterMessagesLogsAWarning) {
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "fail_after_two"}}), resolved("null"));
    // The warning comes after the two updates already emitted, and the start itself still
    // resolved.
    ASSERT_TRUE(shell->wait_for([&] { return !api_records().empty(); }));
    EXPECT_EQ(status_events().size(), 2u);
    EXPECT_EQ(
        api_records(),
        (std::vector<LogRecord>{
            {log::Level::Warn, "zezodov_lib::api",
             R"(Error receiving status update: code: 'The service is currently unavailable', message: "gone")"}}));
}

TEST_F(Commands, AStreamRefusedAtItsOpeningIsLoggedAndAnsweredWithAFixedText) {
    // The page gets only the fixed text; the status itself goes to the error log.
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "unknown"}}),
              rejected("Failed to start status updates"));
    EXPECT_EQ(
        api_records(),
        (std::vector<LogRecord>{
            {log::Level::Error, "zezodov_lib::api",
             R"(Failed to start status updates: code: 'Some requested entity was not found', message: "no such connection")"}}));
    EXPECT_TRUE(status_events().empty());
}

TEST_F(Commands, AnUpdateWhoseTimestampHasNoTextIsSkipped) {
    // The first update of bad_ts is dropped without a log line, and the second, peer-2, still goes
    // out.
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "bad_ts"}}), resolved("null"));
    ASSERT_TRUE(shell->wait_for([&] { return !status_events().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto events = status_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].payload.find("peer-2"), std::string::npos);
    EXPECT_TRUE(api_records().empty());
}

TEST_F(Commands, TheForwarderReadsTheNextUpdateOnlyOnceThePreviousOneWasHandedOver) {
    // While hand-overs are held, each one waits for release_hand_over, so the event count shows
    // how far the forwarder has read.
    shell->hold_hand_overs(true);
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "flood"}}), resolved("null"));
    for (std::size_t handed = 0; handed < 5; ++handed) {
        ASSERT_TRUE(shell->wait_for([&] { return status_events().size() > handed; })) << handed;
        // After 150 ms with the hand-over held, no further event may have come.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(status_events().size(), handed + 1) << "emitted before the previous update was handed over";
        ASSERT_TRUE(shell->release_hand_over());
    }
    // Handed over at once again, the flood goes on, in order and with nothing dropped.
    shell->hold_hand_overs(false);
    // All 2000 events are checked in place, peer-1 first through peer-2000.
    ASSERT_TRUE(shell->wait_for([&] { return status_events().size() >= 2000; }));
    auto events = status_events();
    for (std::size_t i = 0; i < 2000; ++i)
        ASSERT_EQ(json::parse(events[i].payload)["peerAddr"], "peer-" + std::to_string(i + 1)) << i;
}

TEST_F(Commands, TwoStreamsForOneIdEmitEveryUpdateTwice) {
    // Two streams for the same id run side by side; neither replaces the other.
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "c9"}}), resolved("null"));
    EXPECT_EQ(invoke("start_status_updates", {{"connectionId", "c9"}}), resolved("null"));
    ASSERT_TRUE(shell->wait_for([&] { return status_events().size() >= 4; }));
    std::map<std::string, int> per_peer;
    for (auto& e : status_events()) ++per_peer[json::parse(e.payload)["peerAddr"].get<std::string>()];
    // The c9 stream sends peer-1 and peer-2, and each arrives once per stream.
    EXPECT_EQ(per_peer, (std::map<std::string, int>{{"peer-1", 2}, {"peer-2", 2}}));
}

}  // namespace
}  // namespace halven::test
