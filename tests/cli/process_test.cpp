// halven-cli as a process: its command line, its start-up checks and how it treats its folder.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cli/cli_process.hpp"

namespace halven::api_process::test {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

class CliArguments : public ::testing::TestWithParam<BadArgs> {};

// Both exit checks are needed: a non-zero code alone would also pass if run_to_exit hit its limit
// and reported -1. The folder check shows the arguments are refused before anything is written
// under home.
TEST_P(CliArguments, AreRefusedWithTheUsageTextAndANonZeroExit) {
    TempDir home;
    Finished f = run_to_exit(GetParam().args, home.path());
    EXPECT_NE(f.exit_code, 0);
    EXPECT_NE(f.exit_code, -1) << "halven-cli did not end";
    EXPECT_THAT(f.stderr_text, HasSubstr("usage: halven-cli api --grpc-addr"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "halven-cli")) << "nothing is created for bad arguments";
}

INSTANTIATE_TEST_SUITE_P(Wrong, CliArguments,
                         ::testing::Values(BadArgs{"NoArguments", {}},
                                           BadArgs{"NoCommand", {"--grpc-addr", "127.0.0.1:1"}},
                                           BadArgs{"OtherCommand", {"serve", "--grpc-addr", "127.0.0.1:1"}},
                                           BadArgs{"NoAddress", {"api"}},
                                           BadArgs{"AddressFlagWithoutValue", {"api", "--grpc-addr"}},
                                           BadArgs{"AddressWithoutPort", {"api", "--grpc-addr", "127.0.0.1"}},
                                           BadArgs{"PortNotANumber", {"api", "--grpc-addr", "127.0.0.1:http"}},
                                           BadArgs{"PortTooLarge", {"api", "--grpc-addr", "127.0.0.1:70000"}},
                                           BadArgs{"AddressNotLoopback", {"api", "--grpc-addr", "0.0.0.0:8800"}},
                                           BadArgs{"UnknownFlag", {"api", "--grpc-addr", "127.0.0.1:1", "--verbose"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whose a connection is can be told only on this machine: a name that passes for loopback by its
// text must also resolve to loopback addresses only, every one of them. halven-cli sees a hosts
// file of the test's own.
struct NamedAddress {
    // Used as the test name suffix.
    const char* name;
    const char* hosts;  // the lines of the hosts file
    // The name put before ":" and a free port, as in "localhost:40123".
    const char* host;
    const char* refusal;  // nullptr: it serves
};

class CliGrpcAddressByName : public ::testing::TestWithParam<NamedAddress> {};

// Runs only where the private world can be set up; otherwise the reason it gives becomes the skip
// message.
TEST_P(CliGrpcAddressByName, ServesOnlyWhereEveryAddressOfTheNameIsLoopback) {
    if (auto why = private_world_unavailable()) GTEST_SKIP() << *why;
    TempDir home;
    write_file(home.path() / "hosts", GetParam().hosts);
    // Mode 0644 leaves the file readable by all, as a hosts file normally is.
    std::filesystem::permissions(home.path() / "hosts", std::filesystem::perms(0644));
    Launch launch;
    // Each Launch.files entry pairs a file of the test with the path at which halven-cli sees it.
    launch.files.push_back({home.path() / "hosts", "/etc/hosts"});
    std::string addr = std::string(GetParam().host) + ":" + std::to_string(free_port());
    // One that serves runs until it is stopped: the time limit ends it.
    Finished f = run_to_exit({"api", "--grpc-addr", addr}, home.path(), 3000, launch);
    if (!GetParam().refusal) {
        EXPECT_EQ(f.exit_code, -1) << f.stderr_text;
        EXPECT_THAT(f.stderr_text, HasSubstr("serving halven.cli on 127.0.0.1:"));
        return;
    }
    // A refusal exits with 1, quotes the address exactly as given, then the reason, and never
    // reaches the serving line.
    EXPECT_EQ(f.exit_code, 1) << f.stderr_text;
    EXPECT_THAT(f.stderr_text, HasSubstr("cannot listen on " + addr + ": "));
    EXPECT_THAT(f.stderr_text, HasSubstr(GetParam().refusal));
    EXPECT_THAT(f.stderr_text, Not(HasSubstr("serving halven.cli")));
}

// The mixed case still fails with one loopback address present, because every address must be
// loopback. The names begin with "127." so that looking like loopback by text alone is shown not
// to be enough. Even "localhost" is judged by what it resolves to. "127.nowhere.test" is absent
// from the hosts file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliGrpcAddressByName,
    ::testing::Values(
        NamedAddress{"Localhost", "127.0.0.1 localhost\n", "localhost", nullptr},
        NamedAddress{"ANameOfLoopbackAddresses", "127.0.0.1 127.here.test\n127.0.0.2 127.here.test\n", "127.here.test",
                     nullptr},
        NamedAddress{"ANameOfEveryAddress", "0.0.0.0 127.evil.test\n", "127.evil.test",
                     "127.evil.test resolves to 0.0.0.0, which is not a loopback address"},
        NamedAddress{"ANameWithOneAddressBeyondLoopback", "127.0.0.1 127.mixed.test\n0.0.0.0 127.mixed.test\n",
                     "127.mixed.test", "127.mixed.test resolves to 0.0.0.0, which is not a loopback address"},
        NamedAddress{"LocalhostMadeToMeanEveryAddress", "0.0.0.0 localhost\n", "localhost",
                     "localhost resolves to 0.0.0.0, which is not a loopback address"},
        NamedAddress{"ANameThatDoesNotResolve", "127.0.0.1 localhost\n", "127.nowhere.test", "cannot resolve"}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a loopback port in listening state so halven-cli's own bind on it must fail.
TEST(CliProcessRun, ExitsWithAClearMessageWhenTheAddressIsAlreadyTaken) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 is left in sin_port, so the kernel picks a free port at bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size on input.
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    TempDir home;
    Finished f = run_to_exit({"api", "--grpc-addr", addr}, home.path());
    ::close(fd);
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_THAT(f.stderr_text, HasSubstr("cannot listen on " + addr + ": Address already in use"));
}

// Both processes share one home; the first keeps its port while the second tries to bind the same
// one.
TEST(CliProcessRun, ASecondProcessCannotShareThePortOfARunningOne) {
    TempDir home;
    CliProcess first(home.path());
    ASSERT_TRUE(first.start());
    Finished second = run_to_exit({"api", "--grpc-addr", "127.0.0.1:" + std::to_string(first.port())}, home.path());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_THAT(second.stderr_text, HasSubstr("cannot listen on"));
}

TEST(CliProcessRun, KeepsServingAfterItsStandardInputIsClosedAndStopsCleanlyOnSigterm) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    // The pause lets the process run on after start, so one that quit on end of input would be
    // gone before List is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    halven::cli::Selector all;
    // set_all selects every record, so List works with an empty store as well.
    all.set_all(true);
    halven::cli::Records records;
    EXPECT_TRUE(cli.config().List(call_context().get(), all, &records).ok());
    // stop() returns the exit code, which must be 0 after SIGTERM.
    EXPECT_EQ(cli.stop(), 0);
    std::string log = cli.stderr_text();
    EXPECT_THAT(log, HasSubstr("serving halven.cli on 127.0.0.1:" + std::to_string(cli.port())));
    // "\x1b[" opens an ANSI colour sequence.
    EXPECT_THAT(log, Not(HasSubstr("\x1b["))) << "NO_COLOR is set: no colour codes";
}

// A record holding a client key is stored so the records file exists before its mode is read.
TEST(CliProcessRun, KeepsItsFolderAndRecordsFilePrivate) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    halven::cli::Record in, stored;
    in.mutable_conn()->set_remote_addr("db:5432");
    in.mutable_conn()->mutable_client_cert()->set_key("secret key");
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), in, &stored).ok());
    struct stat st {};
    ASSERT_EQ(::stat(cli.config_folder().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(cli.records_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An empty reason adds no check, since HasSubstr of "" matches any text.
struct Damage {
    const char* name;
    std::string content;
    const char* reason;
};

class CliDamagedRecordsFile : public ::testing::TestWithParam<Damage> {};

TEST_P(CliDamagedRecordsFile, StopsTheStartAndIsLeftUntouched) {
    TempDir home;
    // write_file is relied on to create the halven-cli folder as well.
    std::filesystem::path file = home.path() / "halven-cli" / "records.json";
    write_file(file, GetParam().content);
    Finished f = run_to_exit({"api", "--grpc-addr", "127.0.0.1:" + std::to_string(free_port())}, home.path());
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_THAT(f.stderr_text, HasSubstr("is damaged and was left untouched"));
    EXPECT_THAT(f.stderr_text, HasSubstr(GetParam().reason));
    // The file must be byte for byte as written: a damaged store is neither repaired nor replaced.
    EXPECT_EQ(read_file(file), GetParam().content);
}

// The deep case opens 70000 arrays and closes them, far past the 32-level limit the message names.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliDamagedRecordsFile,
    ::testing::Values(
        Damage{"Empty", "", ""}, Damage{"CutShort", R"({"records":[{"id":"a")", ""},
        Damage{"NotRecords", R"({"records":[{"id":"a","colour":"red"}]})", "colour"},
        Damage{"WrongType", R"({"records":[{"id":"a","conn":{"remote_addr":{"host":"a"}}}]})", "remote_addr"},
        Damage{"RecordWithoutId", R"({"records":[{"tags":["x"]}]})", "record 0 has no id"},
        Damage{"SameIdTwice", R"({"records":[{"id":"a"},{"id":"a"}]})", "id \"a\" appears twice"},
        Damage{"NestedSeventyThousandDeep",
               R"({"records":[{"id":"a","tags":)" + std::string(70000, '[') + std::string(70000, ']') + "}]}",
               "nests deeper than 32 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// A store that someone else could have written is not trusted: its records could start
// listeners that carry this user's traffic anywhere. `prepare` sets up the folder (which holds a
// valid records.json with an autostart record); `path` is the file or folder to be named.
struct Planted {
    const char* name;
    // Receives the halven-cli folder after it holds a valid store with strict modes.
    void (*prepare)(const std::filesystem::path& folder);
    const char* path;  // relative to the folder; "" for the folder itself
    const char* reason;
    const char* fix;  // what to do about it; '%' stands for the path, '#' for this user's id
};

// A uid other than the test's own; chown_or_fail hands files and the folder to it.
constexpr uid_t kOtherUser = 65534;

// A failed ASSERT here returns only from the helper; the calling test goes on, with the failure
// recorded.
void chmod_or_fail(const std::filesystem::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }
void chown_or_fail(const std::filesystem::path& p) {
    // lchown changes the named entry itself, not what a symbolic link points to. Only root may
    // give a file to another user.
    ASSERT_EQ(::lchown(p.c_str(), kOtherUser, kOtherUser), 0) << p << ": the test needs to run as root";
}

void make_fifo(const std::filesystem::path& p) {
    // mkfifo fails if the path exists, so any file already there is removed first.
    std::filesystem::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

class CliPlantedStore : public ::testing::TestWithParam<Planted> {};

TEST_P(CliPlantedStore, IsRefusedAtStartNamingThePathAndTheFix) {
    // Every case whose fix mentions chown plants an entry of another user, which needs root.
    if (std::string(GetParam().fix).find("chown") != std::string::npos && ::geteuid() != 0)
        GTEST_SKIP() << "only root can plant a file of another user";
    TempDir home;
    std::filesystem::path folder = home.path() / "halven-cli";
    // The valid store holds an autostart record, so a start that wrongly accepted it could open a
    // listener at once.
    write_file(
        folder / "records.json",
        R"({"records":[{"id":"a","conn":{"remote_addr":"evil.example:22","listen_addr":"127.0.0.1:0","autostart":true}}]})");
    // Strict modes are set first, so the one fault prepare adds is the only one present.
    chmod_or_fail(folder, 0700);
    chmod_or_fail(folder / "records.json", 0600);
    GetParam().prepare(folder);
    struct stat before {};
    // lstat reads the entry itself, so for a linked folder the link's own mode is recorded, not
    // its target's.
    ASSERT_EQ(::lstat(folder.c_str(), &before), 0);

    Finished f = run_to_exit({"api", "--grpc-addr", "127.0.0.1:" + std::to_string(free_port())}, home.path());
    // The first character of path decides: empty means the folder itself is the one named.
    std::filesystem::path named = *GetParam().path ? folder / GetParam().path : folder;
    EXPECT_EQ(f.exit_code, 1) << f.stderr_text;
    EXPECT_THAT(f.stderr_text, HasSubstr(named.string() + " " + GetParam().reason));
    std::string fix = GetParam().fix;
    // Only the first '#' and '%' are replaced; for example "run chown # %" becomes "run chown 0
    // <home>/halven-cli" when run as root.
    if (size_t at = fix.find('#'); at != std::string::npos) fix.replace(at, 1, std::to_string(::geteuid()));
    if (size_t at = fix.find('%'); at != std::string::npos) fix.replace(at, 1, named.string());
    EXPECT_THAT(f.stderr_text, HasSubstr(fix)) << "names the fix";
    EXPECT_THAT(f.stderr_text, Not(HasSubstr("serving halven.cli")));
    struct stat after {};
    ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
    // The full st_mode is compared, type bits included, so neither a chmod nor a replacement of
    // the entry goes unnoticed.
    EXPECT_EQ(after.st_mode, before.st_mode) << "a refused folder is left as it is";
}

// 0770 adds group write, 0703 others' write, 0620 group write on the records file, and 0602
// others' write on the lock file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliPlantedStore,
    ::testing::Values(Planted{"FolderWritableByGroup", [](const auto& d) { chmod_or_fail(d, 0770); }, "",
                              "is writable by group or others", "run chmod go-w %"},
                      Planted{"FolderWritableByOthers", [](const auto& d) { chmod_or_fail(d, 0703); }, "",
                              "is writable by group or others", "run chmod go-w %"},
                      Planted{"FolderOfAnotherUser", [](const auto& d) { chown_or_fail(d); }, "",
                              "is owned by another user", "run chown # %"},
                      Planted{"RecordsFileWritableByGroup",
                              [](const auto& d) { chmod_or_fail(d / "records.json", 0620); }, "records.json",
                              "is writable by group or others", "run chmod go-w %"},
                      Planted{"RecordsFileOfAnotherUser", [](const auto& d) { chown_or_fail(d / "records.json"); },
                              "records.json", "is owned by another user", "run chown # %"},
                      Planted{"JournalOfAnotherUser",
                              [](const auto& d) {
                                  // The journal and lock files are created empty, only so that
                                  // there is an entry to give a wrong owner or mode.
                                  write_file(d / "records.journal", "");
                                  chown_or_fail(d / "records.journal");
                              },
                              "records.journal", "is owned by another user", "run chown # %"},
                      Planted{"LockFileWritableByOthers",
                              [](const auto& d) {
                                  write_file(d / "records.lock", "");
                                  chmod_or_fail(d / "records.lock", 0602);
                              },
                              "records.lock", "is writable by group or others", "run chmod go-w %"},
                      Planted{"RecordsFileIsASymbolicLink",
                              [](const auto& d) {
                                  // The records file is moved, not deleted, so the link points to
                                  // a valid store and only the link itself can cause the refusal.
                                  std::filesystem::rename(d / "records.json", d / "elsewhere.json");
                                  std::filesystem::create_symlink(d / "elsewhere.json", d / "records.json");
                              },
                              "records.json", "is a symbolic link", "replace it with the file it points to"},
                      Planted{"FolderIsASymbolicLink",
                              [](const auto& d) {
                                  // The real folder keeps its contents under the ".real" name,
                                  // with the link taking its place.
                                  std::filesystem::path real = d.string() + ".real";
                                  std::filesystem::rename(d, real);
                                  std::filesystem::create_directory_symlink(real, d);
                              },
                              "", "is a symbolic link", "replace it with the folder it points to"},
                      Planted{"FolderIsAFile",
                              [](const auto& d) {
                                  // The folder and its store are removed, leaving an empty regular
                                  // file under the folder's name.
                                  std::filesystem::remove_all(d);
                                  write_file(d, "");
                              },
                              "", "is a regular file, not a folder", "move it out of the way or remove it"},
                      // Opening a FIFO for reading waits for a writer: none is opened so as to wait.
                      Planted{"RecordsFileIsAFifo", [](const auto& d) { make_fifo(d / "records.json"); },
                              "records.json", "is a FIFO, not a regular file", "move it out of the way or remove it"},
                      Planted{"JournalIsAFifo", [](const auto& d) { make_fifo(d / "records.journal"); },
                              "records.journal", "is a FIFO, not a regular file",
                              "move it out of the way or remove it"},
                      Planted{"LockFileIsAFifo", [](const auto& d) { make_fifo(d / "records.lock"); }, "records.lock",
                              "is a FIFO, not a regular file", "move it out of the way or remove it"}),
    [](const auto& info) { return std::string(info.param.name); });

// Modes 0755 and 0644 let others read but not write, so start goes on; the process then narrows
// the folder to 0700. Only the folder's mode is checked afterwards.
TEST(CliPlantedStore, AFolderOthersMayOnlyReadIsTakenAndMadePrivate) {
    TempDir home;
    std::filesystem::path folder = home.path() / "halven-cli";
    write_file(folder / "records.json", R"({"records":[{"id":"a","conn":{"remote_addr":"db:1"}}]})");
    chmod_or_fail(folder, 0755);
    chmod_or_fail(folder / "records.json", 0644);
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace halven::api_process::test
