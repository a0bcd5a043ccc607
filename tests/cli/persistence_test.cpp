// The records file: what was acknowledged is on disk, whatever happens to the process.
#include <atomic>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_process.hpp"

namespace halven_cli_test {
namespace {
using halven::cli::Record;

std::vector<Record> list_all(CliProcess& cli) {
  halven::cli::Selector all;
  all.set_all(true);
  halven::cli::Records out;
  grpc::Status st = cli.config().List(call_context().get(), all, &out);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return {out.records().begin(), out.records().end()};
}

Record full_record() {
  Record r;
  r.add_tags("prod");
  r.add_tags("eu");
  r.set_source("portal-route-r1");
  auto* c = r.mutable_conn();
  c->set_name("");  // present but empty: must stay present
  c->set_remote_addr("db.internal:5432");
  c->set_listen_addr(":15432");
  c->set_halven_url("https://gw.example");
  c->set_disable_tls_verification(false);
  c->set_protocol(halven::cli::UNKNOWN);
  c->set_autostart(false);
  c->mutable_client_cert()->set_cert(std::string("\x30\x82\x00\xff", 4));
  c->mutable_client_cert()->set_key("key bytes");
  c->mutable_client_cert()->mutable_info()->set_serial("42");
  c->mutable_client_cert()->mutable_info()->mutable_not_after()->set_seconds(4102444800);
  c->mutable_client_cert_from_store()->set_subject_filter("CN=me");
  return r;
}

TEST(CliPersistence, EveryFieldOfARecordSurvivesARestart) {
  TempDir home;
  CliProcess cli(home.path());
  ASSERT_TRUE(cli.start());
  Record stored;
  ASSERT_TRUE(cli.config().Upsert(call_context().get(), full_record(), &stored).ok());
  EXPECT_EQ(cli.stop(), 0);
  ASSERT_TRUE(cli.start());
  std::vector<Record> after = list_all(cli);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(after[0], stored)) << after[0].DebugString();
  EXPECT_TRUE(after[0].conn().has_name());
  EXPECT_TRUE(after[0].conn().has_protocol());
  EXPECT_EQ(after[0].conn().tls_options_case(), halven::cli::Connection::kDisableTlsVerification);
}

TEST(CliPersistence, EveryAcknowledgedUpsertSurvivesAKillInTheMiddleOfAThousand) {
  TempDir home;
  CliProcess cli(home.path());
  ASSERT_TRUE(cli.start());
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<bool> done{false};
  // Two writers, so the kill can land while one write is being acknowledged and another
  // is half on its way to the disk.
  auto writer = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      Record r, out;
      r.mutable_conn()->set_name("record " + std::to_string(i));
      r.mutable_conn()->set_remote_addr("host:" + std::to_string(i + 1));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      if (!cli.config().Upsert(&ctx, r, &out).ok()) break;
      std::lock_guard lock(mutex);
      acknowledged.push_back(out.id());
    }
  };
  std::thread a(writer, 0, 500);
  std::thread b(writer, 500, 1000);
  std::mt19937 rng(std::random_device{}());
  size_t kill_after = std::uniform_int_distribution<size_t>(100, 400)(rng);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= kill_after) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  cli.kill_hard();
  a.join();
  b.join();
  done = true;
  ASSERT_LT(acknowledged.size(), 1000u) << "the kill came after the last upsert";

  // The file is valid JSON of the expected shape and holds every acknowledged record.
  nlohmann::json doc = nlohmann::json::parse(read_file(cli.records_file()), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_TRUE(doc["records"].is_array());
  ASSERT_TRUE(cli.start()) << "the file left by the kill is accepted";
  std::set<std::string> ids;
  for (const Record& r : list_all(cli)) ids.insert(r.id());
  for (const std::string& id : acknowledged) EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_LE(ids.size(), acknowledged.size() + 2) << "at most the two calls in flight were stored unacknowledged";
  // No temporary file of the interrupted write is left behind.
  for (const auto& e : std::filesystem::directory_iterator(cli.config_folder())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("records.json", "records.lock", "routes.json"));
  }
}

TEST(CliPersistence, TwoProcessesOnOneFolderSeeEachOthersChanges) {
  // A second start of the application launches a second process while the first still runs.
  TempDir home;
  CliProcess first(home.path());
  CliProcess second(home.path());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  Record r, a, b;
  r.mutable_conn()->set_remote_addr("a:1");
  ASSERT_TRUE(first.config().Upsert(call_context().get(), r, &a).ok());
  r.mutable_conn()->set_remote_addr("b:1");
  ASSERT_TRUE(second.config().Upsert(call_context().get(), r, &b).ok());
  for (CliProcess* p : {&first, &second}) {
    std::vector<std::string> ids;
    for (const Record& x : list_all(*p)) ids.push_back(x.id());
    EXPECT_THAT(ids, ::testing::ElementsAre(a.id(), b.id()));
  }
}

TEST(CliPersistence, ADamagedFileIsRefusedWhileRunningAndNotOverwritten) {
  TempDir home;
  CliProcess cli(home.path());
  ASSERT_TRUE(cli.start());
  write_file(cli.records_file(), "{ damaged");
  Record r, out;
  r.mutable_conn()->set_remote_addr("a:1");
  grpc::Status st = cli.config().Upsert(call_context().get(), r, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(st.error_message(), ::testing::HasSubstr("damaged"));
  EXPECT_EQ(read_file(cli.records_file()), "{ damaged");
}

}  // namespace
}  // namespace halven_cli_test
