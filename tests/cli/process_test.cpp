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

namespace halven_cli_test {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

struct BadArgs {
  const char* name;
  std::vector<std::string> args;
};

class CliArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(CliArguments, AreRefusedWithTheUsageTextAndANonZeroExit) {
  TempDir home;
  Finished f = run_to_exit(GetParam().args, home.path());
  EXPECT_NE(f.exit_code, 0);
  EXPECT_NE(f.exit_code, -1) << "halven-cli did not end";
  EXPECT_THAT(f.stderr_text, HasSubstr("usage: halven-cli api --grpc-addr"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "halven-cli")) << "nothing is created for bad arguments";
}

INSTANTIATE_TEST_SUITE_P(
    Wrong, CliArguments,
    ::testing::Values(BadArgs{"NoArguments", {}}, BadArgs{"NoCommand", {"--grpc-addr", "127.0.0.1:1"}},
                      BadArgs{"OtherCommand", {"serve", "--grpc-addr", "127.0.0.1:1"}},
                      BadArgs{"NoAddress", {"api"}}, BadArgs{"AddressFlagWithoutValue", {"api", "--grpc-addr"}},
                      BadArgs{"AddressWithoutPort", {"api", "--grpc-addr", "127.0.0.1"}},
                      BadArgs{"PortNotANumber", {"api", "--grpc-addr", "127.0.0.1:http"}},
                      BadArgs{"PortTooLarge", {"api", "--grpc-addr", "127.0.0.1:70000"}},
                      BadArgs{"AddressNotLoopback", {"api", "--grpc-addr", "0.0.0.0:8800"}},
                      BadArgs{"UnknownFlag", {"api", "--grpc-addr", "127.0.0.1:1", "--verbose"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliProcessRun, ExitsWithAClearMessageWhenTheAddressIsAlreadyTaken) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  halven::cli::Selector all;
  all.set_all(true);
  halven::cli::Records records;
  EXPECT_TRUE(cli.config().List(call_context().get(), all, &records).ok());
  EXPECT_EQ(cli.stop(), 0);
  std::string log = cli.stderr_text();
  EXPECT_THAT(log, HasSubstr("serving halven.cli on 127.0.0.1:" + std::to_string(cli.port())));
  EXPECT_THAT(log, Not(HasSubstr("\x1b["))) << "NO_COLOR is set: no colour codes";
}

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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cli.records_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct Damage {
  const char* name;
  const char* content;
  const char* reason;
};

class CliDamagedRecordsFile : public ::testing::TestWithParam<Damage> {};

TEST_P(CliDamagedRecordsFile, StopsTheStartAndIsLeftUntouched) {
  TempDir home;
  std::filesystem::path file = home.path() / "halven-cli" / "records.json";
  write_file(file, GetParam().content);
  Finished f = run_to_exit({"api", "--grpc-addr", "127.0.0.1:" + std::to_string(free_port())}, home.path());
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_THAT(f.stderr_text, HasSubstr("is damaged and was left untouched"));
  EXPECT_THAT(f.stderr_text, HasSubstr(GetParam().reason));
  EXPECT_EQ(read_file(file), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliDamagedRecordsFile,
    ::testing::Values(Damage{"Empty", "", ""}, Damage{"CutShort", R"({"records":[{"id":"a")", ""},
                      Damage{"NotRecords", R"({"records":[{"id":"a","colour":"red"}]})", "colour"},
                      Damage{"WrongType", R"({"records":[{"id":"a","conn":{"remote_addr":{"host":"a"}}}]})", "remote_addr"},
                      Damage{"RecordWithoutId", R"({"records":[{"tags":["x"]}]})", "record 0 has no id"},
                      Damage{"SameIdTwice", R"({"records":[{"id":"a"},{"id":"a"}]})", "id \"a\" appears twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halven_cli_test
