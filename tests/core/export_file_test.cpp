// Export files as another user, a crash and other file systems meet them: zezodov-invoke against
// the scripted server, run as another user, through links that another user planted, under a file
// size limit, killed right after it reserved the file's space, two at once into one file, or in a
// mount namespace of its own over a file system that cannot reserve space or is full.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/child_process.hpp"

namespace halven::test {
namespace {

namespace fs = std::filesystem;

// Two users that exist nowhere, so that no real user's file is at stake.
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;
const std::string kExportArgs = R"({"exportRequest": {"removeTags": false, "format": 2}})";
constexpr const char* kExported = "exported:2";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    std::vector<std::string> lines;
    int status;
};

Outcome run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    ChildProcess child(std::move(argv), std::move(env));
    Outcome outcome;
    while (auto line = child.read_line()) outcome.lines.push_back(*line);
    outcome.status = child.wait();
    return outcome;
}

std::vector<std::string> export_to(const ScriptedApiServer& server, const std::string& path,
                                   const std::string& args = kExportArgs) {
    return {ZEZODOV_INVOKE, "--endpoint", server.endpoint, "--save-path", path, "export", args};
}

// `argv` run as `uid` (with its own group and no others), or as it is when that is who we are.
std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
    if (uid == ::geteuid()) return argv;
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct FileState {
    std::string bytes;
    uid_t owner;
    mode_t mode;
    nlink_t links;
    bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileState& s) {
    return out << '"' << s.bytes << "\" owner " << s.owner << " mode " << std::oct << s.mode << std::dec << " links "
               << s.links;
}

FileState state_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {read_file(path), info.st_uid, info.st_mode & 07777, info.st_nlink};
}

std::string make_folder(const std::string& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

void make_file(const std::string& path, const std::string& bytes, uid_t owner, mode_t mode) {
    std::ofstream(path) << bytes;
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file that the exporting user cannot replace but could write into (another user's file left
// open to everyone) is not written into: the export's client keys would sit in a file that others
// own and may read. The user's own file is written in place as before.
TEST(ExportFile, IntoAFileOfAnotherUserFailsAndLeavesItAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the export as another user needs root";
    ScriptedApiServer server;
    const std::string top = private_dir();
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    struct Case {
        std::string what;
        std::string folder;
        mode_t folder_mode;
        uid_t owner;         // of the earlier file
        bool second_link;    // the earlier file has another hard link beside it
        std::string answer;  // what zezodov-invoke prints
    };
    const std::vector<Case> cases = {
        {"another user's file open to everyone in a folder with the sticky bit", "sticky", 01777, kOtherUser, false,
         R"x(err "Operation not permitted (os error 1)")x"},
        {"another user's file open to everyone, with a second hard link, in the user's own folder", "own", 0700,
         kOtherUser, true, R"x(err "Operation not permitted (os error 1)")x"},
        {"the user's own file with a second hard link in a folder with the sticky bit", "sticky-own", 01777, kUser,
         true, R"(ok "Connection export complete")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = make_folder(top + "/" + c.folder, c.folder_mode == 0700 ? kUser : 0, c.folder_mode);
        const std::string path = folder + "/earlier.json", link = folder + "/link.json";
        make_file(path, "the other user's data", c.owner, 0666);
        if (c.second_link) fs::create_hard_link(path, link);
        const FileState before = state_of(path);

        const auto outcome = run(as_user(kUser, export_to(server, path)));
        EXPECT_EQ(outcome.lines, std::vector<std::string>{c.answer});
        if (c.owner == kOtherUser) {
            EXPECT_EQ(state_of(path), before);
        } else {
            EXPECT_EQ(state_of(path), (FileState{kExported, kUser, 0666, 2}));
            EXPECT_EQ(read_file(link), kExported);
        }
        // Nothing is left beside it.
        EXPECT_EQ(names_in(folder), c.second_link ? (std::vector<std::string>{"earlier.json", "link.json"})
                                                  : std::vector<std::string>{"earlier.json"});
    }
}

// The file is rewritten in place (it has another hard link). A crash between the reservation and
// the writing must find the earlier export whole, not followed by the zeros of the reserved space.
TEST(ExportFile, ACrashRightAfterTheReservationLeavesTheEarlierExportWhole) {
    ScriptedApiServer server;
    const std::string folder = private_dir();
    const std::string path = folder + "/earlier.json";
    const std::string earlier = "old";  // shorter than the new export
    std::ofstream(path) << earlier;
    fs::create_hard_link(path, folder + "/link.json");

    const auto outcome = run(export_to(server, path), {"LD_PRELOAD=" CRASH_AFTER_RESERVATION});
    EXPECT_EQ(outcome.lines, std::vector<std::string>{});
    EXPECT_EQ(outcome.status, -1) << "zezodov-invoke was not killed: it reserved no space";
    EXPECT_EQ(read_file(path), earlier);
}

// In a mount namespace of its own, over a file system mounted for the test: the file that cannot
// be replaced (it has another hard link) is left as it was when its space cannot be reserved.
TEST(ExportFile, WhereTheSpaceCannotBeReservedTheExportFailsAndLeavesTheFileAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system for the test needs root";
    ScriptedApiServer server;
    struct Case {
        std::string what;
        std::string type;
        std::string options;
        std::string earlier;
        bool fill;  // fill the file system up before the export
        std::string answer;
    };
    const std::vector<Case> cases = {
        // Longer than the new export, which the C library's stand-in for a reservation would read back.
        {"ramfs, which reserves nothing", "ramfs", "mode=0700", "an earlier export, longer than the new one", false,
         "err \"The file cannot be rewritten in place, as its file system cannot reserve space for the export: "
         "Operation not supported (os error 95)\""},
        // The earlier file is empty, so that no block of it is at hand for the new export.
        {"a full tmpfs", "tmpfs", "size=64k,mode=0700", "", true, R"x(err "No space left on device (os error 28)")x"},
    };
    // Prints zezodov-invoke's answer, then the file as the export left it.
    const std::string script = R"(
        folder=$3
        mount -t "$1" -o "$2" none "$folder" || exit 90
        printf '%s' "$4" > "$folder/earlier.json" && ln "$folder/earlier.json" "$folder/link.json" || exit 91
        if [ "$5" = fill ]; then dd if=/dev/zero of="$folder/fill" bs=4096 2>/dev/null; fi
        shift 5
        "$@"
        printf 'file: '
        cat "$folder/earlier.json"
        echo
    )";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mount_point = private_dir();
        std::vector<std::string> argv = {"/usr/bin/unshare",
                                         "--mount",
                                         "--propagation",
                                         "private",
                                         "/bin/sh",
                                         "-c",
                                         script,
                                         "sh",
                                         c.type,
                                         c.options,
                                         mount_point,
                                         c.earlier,
                                         c.fill ? "fill" : "-"};
        for (auto& a : export_to(server, mount_point + "/earlier.json")) argv.push_back(a);
        const auto outcome = run(argv);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.lines, (std::vector<std::string>{c.answer, "file: " + c.earlier}));
    }
}

// Every name under `top`, with what it is: a link and where it leads, or a file's owner and bytes.
std::map<std::string, std::string> tree_of(const std::string& top) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat info {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
        std::string what = "owner " + std::to_string(info.st_uid) + ", ";
        if (S_ISLNK(info.st_mode)) {
            what += "link to " + fs::read_symlink(entry.path()).string();
        } else if (S_ISDIR(info.st_mode)) {
            what += "folder";
        } else {
            what += "file \"" + read_file(entry.path()) + "\"";
        }
        tree[entry.path().lexically_relative(top)] = what;
    }
    return tree;
}

// A link that another user made in a folder that everyone may write (as /tmp is) can lead wherever
// the exporting user may write: to their keys, or to a new file at a name of that user's choosing.
// Such a link is followed at no hop, whatever the machine's own protection of links is set to, and
// nothing is touched or made. The user's own links there, a link of the folder's owner and links
// in folders that others may not write are followed as before, and stay links.
TEST(ExportFile, FollowsNoLinkThatAnotherUserPlantedInAFolderThatOthersMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a link of another user needs root";
    ScriptedApiServer server;
    const std::string refused =
        "err \"The export does not follow a link that another user made in a folder that others may write: "
        "Permission denied (os error 13)\"";
    struct Link {
        std::string name;  // under the test's folder
        std::string target;
        uid_t owner;
    };
    struct Case {
        std::string what;
        uid_t exporter;
        std::vector<Link> links;
        std::string chosen;        // under the test's folder
        std::string written = {};  // the file under the test's folder that the export writes, if it may
    };
    const std::string top = private_dir();
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    const std::string keys = top + "/home/keys";
    const std::vector<Case> cases = {
        {"another user's link to the user's file",
         kUser,
         {{"shared/report.json", keys, kOtherUser}},
         "shared/report.json"},
        {"another user's link to a name in the user's folder that does not exist",
         kUser,
         {{"shared/report.json", top + "/home/made.json", kOtherUser}},
         "shared/report.json"},
        {"the user's own link to another user's link beside it",
         kUser,
         {{"shared/mine.json", "report.json", kUser}, {"shared/report.json", keys, kOtherUser}},
         "shared/mine.json"},
        {"the user's own link to another user's link in a folder elsewhere",
         kUser,
         {{"home/mine.json", top + "/shared/report.json", kUser}, {"shared/report.json", keys, kOtherUser}},
         "home/mine.json"},
        {"another user's link in place of a folder on the way",
         kUser,
         {{"shared/folder", top + "/home", kOtherUser}},
         "shared/folder/keys"},
        {"as root, another user's link to a file that only root may write",
         0,
         {{"shared/report.json", keys, kOtherUser}},
         "shared/report.json"},
        {"the user's own link", kUser, {{"shared/mine.json", keys, kUser}}, "shared/mine.json", "home/keys"},
        {"the user's own link to a folder on the way",
         kUser,
         {{"shared/folder", top + "/home", kUser}},
         "shared/folder/keys",
         "home/keys"},
        {"a link of the owner of the folder that others may write",
         kUser,
         {{"theirs/report.json", keys, kOtherUser}},
         "theirs/report.json",
         "home/keys"},
        {"another user's link in their folder that others may not write",
         kUser,
         {{"closed/report.json", keys, kOtherUser}},
         "closed/report.json",
         "home/keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(top)) fs::remove_all(entry.path());
        make_folder(top + "/shared", 0, 01777);  // as /tmp is
        make_folder(top + "/theirs", kOtherUser, 01777);
        make_folder(top + "/closed", kOtherUser, 0755);
        make_folder(top + "/home", c.exporter, 0700);
        make_file(keys, "the user's keys", c.exporter, 0600);
        for (const auto& link : c.links) {
            fs::create_symlink(link.target, top + "/" + link.name);
            ASSERT_EQ(::lchown((top + "/" + link.name).c_str(), link.owner, link.owner), 0);
        }
        auto expected = tree_of(top);
        if (!c.written.empty())
            expected[c.written] = "owner " + std::to_string(c.exporter) + ", file \"" + kExported + "\"";

        const auto outcome = run(as_user(c.exporter, export_to(server, top + "/" + c.chosen)));
        EXPECT_EQ(outcome.lines,
                  std::vector<std::string>{c.written.empty() ? refused : R"(ok "Connection export complete")"});
        EXPECT_EQ(tree_of(top), expected);
    }
}

// Under a file size limit (ulimit -f) smaller than the export, the write past it fails as on a
// full disk, instead of ending zezodov-invoke with SIGXFSZ; nothing is left beside the file and an
// earlier export stays whole.
TEST(ExportFile, UnderAFileSizeLimitTheExportFailsAndLeavesTheEarlierOneWhole) {
    ScriptedApiServer server;
    struct Case {
        std::string what;
        std::optional<std::string> earlier;
        bool second_link;  // so that the earlier export is rewritten in place
    };
    const std::vector<Case> cases = {
        {"a new file", std::nullopt, false},
        {"an earlier export that the new one replaces", "an earlier export", false},
        {"an earlier export that the new one rewrites in place", "old", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = private_dir();
        const std::string path = folder + "/export.json";
        if (c.earlier) std::ofstream(path) << *c.earlier;
        if (c.second_link) fs::create_hard_link(path, folder + "/link.json");
        const auto before = tree_of(folder);

        // "exported:2" is 10 bytes: the first 4 fit.
        std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=4"};
        for (auto& a : export_to(server, path)) argv.push_back(a);
        const auto outcome = run(argv);
        EXPECT_EQ(outcome.lines, std::vector<std::string>{R"x(err "File too large (os error 27)")x"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(tree_of(folder), before);
    }
}

// Two in-place rewrites of one file at once, the first held by a preloaded library in the middle
// of its rewrite: the second waits until the first has flushed its export, so the file ends as
// the second export whole, not as a mix of the two.
TEST(ExportFile, TwoRewritesOfOneFileAtOnceLeaveOneWholeExport) {
    ScriptedApiServer server;
    const std::string folder = private_dir(), marks = private_dir();
    const std::string path = folder + "/first.json";
    std::ofstream(path) << "old";
    fs::create_hard_link(path, folder + "/second.json");
    const std::string paused = marks + "/paused", go = marks + "/go";

    // The longer export first, so that a rewrite that cut the file to the shorter one and then
    // saw it grown again would leave the shorter one followed by zeros.
    ChildProcess longer(export_to(server, path, R"({"exportRequest": {"removeTags": false, "format": 123456789}})"),
                        {"LD_PRELOAD=" PAUSE_BEFORE_TRUNCATE, "HALVEN_TEST_PAUSED=" + paused, "HALVEN_TEST_GO=" + go});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(paused) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(paused)) << "the first export never reached its truncation";
    ChildProcess shorter(export_to(server, path));
    // Time for the second export to run through while the first is held, as it did before it
    // waited for the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(go).flush();

    for (ChildProcess* child : {&longer, &shorter}) {
        EXPECT_EQ(child->read_line(), std::optional<std::string>(R"(ok "Connection export complete")"));
        EXPECT_EQ(child->wait(), 0);
    }
    EXPECT_EQ(read_file(path), kExported);
    EXPECT_EQ(read_file(folder + "/second.json"), kExported);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"first.json", "second.json"}));
}

}  // namespace
}  // namespace halven::test
