// Export files as another user, a crash and other file systems meet them: zezodov-invoke against
// the scripted server, run as another user, killed right after it reserved the file's space, or in
// a mount namespace of its own over a file system that cannot reserve space or is full.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

std::vector<std::string> export_to(const ScriptedApiServer& server, const std::string& path) {
    return {ZEZODOV_INVOKE, "--endpoint", server.endpoint, "--save-path", path, "export", kExportArgs};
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

        const auto outcome = run({"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                                  "--regid=" + std::to_string(kUser), "--clear-groups", ZEZODOV_INVOKE, "--endpoint",
                                  server.endpoint, "--save-path", path, "export", kExportArgs});
        EXPECT_EQ(outcome.lines, std::vector<std::string>{c.answer});
        if (c.owner == kOtherUser) {
            EXPECT_EQ(state_of(path), before);
        } else {
            EXPECT_EQ(state_of(path), (FileState{kExported, kUser, 0666, 2}));
            EXPECT_EQ(read_file(link), kExported);
        }
        // Nothing is left beside it.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.second_link ? (std::vector<std::string>{"earlier.json", "link.json"})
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

}  // namespace
}  // namespace halven::test
