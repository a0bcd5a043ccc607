// The records file: what was acknowledged is on disk, whatever happens to the process.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_process.hpp"

namespace halven::api_process::test {
namespace {
using halven::cli::Record;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

std::vector<Record> list_all(CliProcess& cli) {
    halven::cli::Selector all;
    all.set_all(true);
    halven::cli::Records out;
    grpc::Status st = cli.config().List(call_context().get(), all, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return {out.records().begin(), out.records().end()};
}

Record upsert_named(CliProcess& cli, const std::string& name, size_t padding = 0) {
    Record r, out;
    r.mutable_conn()->set_name(name + std::string(padding, '.'));
    r.mutable_conn()->set_remote_addr(name + ":1");
    grpc::Status st = cli.config().Upsert(call_context().get(), r, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
}

std::vector<std::string> ids_of(const std::vector<Record>& records) {
    std::vector<std::string> ids;
    for (const Record& r : records) ids.push_back(r.id());
    return ids;
}

uintmax_t size_of(const std::filesystem::path& file) {
    std::error_code ec;
    uintmax_t n = std::filesystem::file_size(file, ec);
    return ec ? 0 : n;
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

    // The records file is valid JSON of the expected shape, and with the journal beside it holds
    // every acknowledged record.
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
        EXPECT_THAT(e.path().filename().string(),
                    ::testing::AnyOf("records.json", "records.journal", "records.lock", "routes.json"));
    }
}

// The List of everything read as the application reads it: the raw reply through a decoder that,
// like the application's, gives up past 100 levels of nested messages and groups.
::testing::AssertionResult list_reads_back(CliProcess& cli, const std::vector<Record>& expected) {
    halven::cli::Selector all;
    all.set_all(true);
    RawReply reply = raw_call(cli.port(), "/halven.cli.Config/List", all.SerializeAsString());
    if (!reply.status.ok()) return ::testing::AssertionFailure() << "List: " << reply.status.error_message();
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(reply.message.data()),
                                              static_cast<int>(reply.message.size()));
    in.SetRecursionLimit(100);
    halven::cli::Records records;
    if (!records.ParseFromCodedStream(&in)) return ::testing::AssertionFailure() << "the reply does not decode";
    if (records.records_size() != static_cast<int>(expected.size()))
        return ::testing::AssertionFailure() << records.records_size() << " records, not " << expected.size();
    for (int i = 0; i < records.records_size(); ++i) {
        if (!google::protobuf::util::MessageDifferencer::Equals(records.records(i), expected[static_cast<size_t>(i)]))
            return ::testing::AssertionFailure() << "record " << i << ": " << records.records(i).DebugString();
    }
    return ::testing::AssertionSuccess();
}

// A client built against a newer halven.cli, or a hostile one, can send fields this process does
// not know. Only what the proto knows is stored, so what was acknowledged always reads back.
TEST(CliPersistence, UnknownFieldsOfAnUpsertAreNotStoredSoTheRecordReadsBackEverywhere) {
    TempDir home;
    CliProcess cli(home.path());
    CliProcess second(home.path());
    ASSERT_TRUE(cli.start());
    ASSERT_TRUE(second.start());
    // The first change writes records.json, which never held unknown fields; the next ones go to
    // the journal.
    std::vector<Record> stored{upsert_named(cli, "plain")};
    Record deep = full_record();
    google::protobuf::UnknownFieldSet* level = deep.GetReflection()->MutableUnknownFields(&deep);
    level->AddVarint(99, 7);
    for (int i = 0; i < 100; ++i) level = level->AddGroup(100 + i);
    level->AddLengthDelimited(5, "innermost");
    halven::cli::Connection* conn = deep.mutable_conn();
    conn->GetReflection()->MutableUnknownFields(conn)->AddFixed32(1000, 1);
    Record answered;
    grpc::Status st = cli.config().Upsert(call_context().get(), deep, &answered);
    ASSERT_TRUE(st.ok()) << st.error_message();
    Record known = full_record();
    known.set_id(answered.id());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(answered, known)) << answered.DebugString();
    stored.push_back(known);

    EXPECT_TRUE(list_reads_back(cli, stored));
    EXPECT_TRUE(list_reads_back(second, stored)) << "a second process on the folder reads the journal";
    cli.kill_hard();
    ASSERT_TRUE(cli.start()) << "the next start reads the journal";
    EXPECT_TRUE(list_reads_back(cli, stored));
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
    EXPECT_THAT(st.error_message(), HasSubstr("damaged"));
    EXPECT_EQ(read_file(cli.records_file()), "{ damaged");
}

// What a crash can leave at the end of the journal: an entry cut short, a tail of zeros where
// the size grew but the data never arrived, bytes of no entry at all, or the rest of an older torn
// entry that the next one was written over. No whole entry follows, so each is dropped at the next
// start (a damaged last entry looks the same, hence the warning's wording), every whole entry
// before it is kept, and the changes made after it survive.
struct TornTail {
    const char* name;
    void (*damage)(const std::filesystem::path& journal);
    size_t kept;  // of the five records stored before the crash
};

void cut_last_bytes(const std::filesystem::path& journal, uintmax_t n) {
    std::filesystem::resize_file(journal, std::filesystem::file_size(journal) - n);
}

void append_bytes(const std::filesystem::path& journal, const std::string& bytes) {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    out << bytes;
}

// Where each entry of the journal `data` begins: past the 37-byte header, each entry is a
// little-endian u32 length, an 8-byte fingerprint and that many bytes.
std::vector<size_t> entry_offsets(const std::string& data) {
    std::vector<size_t> offsets;
    for (size_t at = 37; at + 12 <= data.size();) {
        offsets.push_back(at);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += 12 + length;
    }
    return offsets;
}

void change_byte(const std::filesystem::path& file, size_t at, unsigned char (*change)(unsigned char)) {
    std::string data = read_file(file);
    ASSERT_LT(at, data.size());
    data[at] = static_cast<char>(change(static_cast<unsigned char>(data[at])));
    write_file(file, data);
}

// A journal entry as the store frames it: a little-endian u32 length, the 64-bit FNV-1a
// fingerprint of the body, and the body (the kind of change, then its payload).
std::string journal_entry(char kind, const std::string& payload) {
    std::string body = kind + payload;
    uint64_t fingerprint = 0xcbf29ce484222325ULL;
    for (unsigned char c : body) fingerprint = (fingerprint ^ c) * 0x100000001b3ULL;
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((fingerprint >> (8 * i)) & 0xff));
    return out + body;
}

// The entry that stores `records`.
std::string put_entry(const std::vector<Record>& records) {
    halven::cli::Records all;
    for (const Record& r : records) *all.add_records() = r;
    return journal_entry('P', all.SerializeAsString());
}

// Each entry is flushed before the next one is written, so a crash can only tear the last: a bad
// entry with more after it is damage, and reading on past it, or writing over it, would lose
// acknowledged changes.
struct MiddleDamage {
    const char* name;
    size_t at;  // in the second of four entries: 0-3 its length, 4-11 its fingerprint, then its body
    unsigned char (*change)(unsigned char);
};

class CliDamagedJournal : public ::testing::TestWithParam<MiddleDamage> {};

TEST_P(CliDamagedJournal, InTheMiddleStopsTheStartNamingTheFileAndTheOffsetAndIsLeftUntouched) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    for (int i = 0; i < 5; ++i) upsert_named(cli, "r" + std::to_string(i));
    cli.kill_hard();
    std::filesystem::path journal = cli.config_folder() / "records.journal";
    std::vector<size_t> entries = entry_offsets(read_file(journal));
    ASSERT_EQ(entries.size(), 4u) << "the first change writes records.json, the other four go to the journal";
    change_byte(journal, entries[1] + GetParam().at, GetParam().change);
    std::string damaged = read_file(journal);

    Finished f = run_to_exit({"api", "--grpc-addr", "127.0.0.1:" + std::to_string(free_port())}, home.path());
    EXPECT_EQ(f.exit_code, 1) << f.stderr_text;
    EXPECT_THAT(f.stderr_text, HasSubstr("the journal " + journal.string() + " is damaged at byte " +
                                         std::to_string(entries[1]) + " and was left untouched"));
    EXPECT_THAT(f.stderr_text, Not(HasSubstr("serving halven.cli")));
    EXPECT_EQ(read_file(journal), damaged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliDamagedJournal,
    ::testing::Values(MiddleDamage{"LengthOneLess", 0, [](unsigned char b) -> unsigned char { return b ^ 0x01; }},
                      MiddleDamage{"LengthZero", 0, [](unsigned char) -> unsigned char { return 0; }},
                      MiddleDamage{"LengthPastTheEndOfTheFile", 1,
                                   [](unsigned char b) -> unsigned char { return b ^ 0x10; }},
                      MiddleDamage{"LengthPastAnyChange", 3, [](unsigned char b) -> unsigned char { return b ^ 0x40; }},
                      MiddleDamage{"Fingerprint", 6, [](unsigned char b) -> unsigned char { return b ^ 0x01; }},
                      MiddleDamage{"Kind", 12, [](unsigned char b) -> unsigned char { return b ^ 0x20; }},
                      MiddleDamage{"Body", 30, [](unsigned char b) -> unsigned char { return b ^ 0x01; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes the last entry of `journal` one written over the start of an older, longer entry that a
// crash had torn: only the first 1/`part` of the last entry arrived (all of it for npos), and the
// older entry's bytes go on after it, cut short where the crash tore it.
void overwrite_longer_torn_entry(const std::filesystem::path& journal, size_t part) {
    std::string data = read_file(journal);
    size_t last = entry_offsets(data).back();
    Record older;
    older.set_id("an older change");
    older.mutable_conn()->set_name(std::string(3000, 'o'));
    std::string torn = put_entry({older}).substr(0, 2000);
    size_t arrived = part == std::string::npos ? data.size() - last : (data.size() - last) / part;
    ASSERT_LT(arrived, torn.size());
    write_file(journal, data.substr(0, last + arrived) + torn.substr(arrived));
}

class CliTornJournal : public ::testing::TestWithParam<TornTail> {};

TEST_P(CliTornJournal, IsDroppedAtStartWithAWarningAndTheChangesAfterItSurviveTheNextKill) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    std::vector<std::string> before;
    for (int i = 0; i < 5; ++i) before.push_back(upsert_named(cli, "r" + std::to_string(i)).id());
    cli.kill_hard();
    std::filesystem::path journal = cli.config_folder() / "records.journal";
    ASSERT_TRUE(std::filesystem::exists(journal)) << "changes after the first go to the journal";
    GetParam().damage(journal);

    ASSERT_TRUE(cli.start()) << "a torn journal tail is no reason to refuse the start";
    EXPECT_THAT(cli.stderr_text(), HasSubstr("halven-cli WARN the last "));
    EXPECT_THAT(cli.stderr_text(), HasSubstr(journal.string()));
    // A damaged last change looks the same: the warning does not claim that it was never acknowledged.
    EXPECT_THAT(cli.stderr_text(), HasSubstr("or an acknowledged change whose bytes were damaged"));
    before.resize(GetParam().kept);
    EXPECT_EQ(ids_of(list_all(cli)), before);
    // The next change takes the place of the torn tail: were it appended after it, the next start
    // would stop reading at the tail and lose it.
    before.push_back(upsert_named(cli, "after").id());
    cli.kill_hard();
    ASSERT_TRUE(cli.start());
    EXPECT_EQ(ids_of(list_all(cli)), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliTornJournal,
    ::testing::Values(
        TornTail{"LastEntryCutShort", [](const auto& j) { cut_last_bytes(j, 7); }, 4},
        TornTail{"LastEntryCutInItsLengthAndFingerprint", [](const auto& j) { cut_last_bytes(j, 60); }, 4},
        TornTail{"LastEntryGarbled",
                 [](const auto& j) {
                     change_byte(j, entry_offsets(read_file(j)).back() + 20,
                                 [](unsigned char b) -> unsigned char { return b ^ 0x01; });
                 },
                 4},
        TornTail{"TailOfZeros", [](const auto& j) { append_bytes(j, std::string(4096, '\0')); }, 5},
        TornTail{"TailOfGarbage",
                 [](const auto& j) { append_bytes(j, "\x20\x00\x00\x00garbage that is no entry at all"s); }, 5},
        // A power cut can leave the size grown past the data that arrived: zeros follow the part.
        TornTail{"LastEntryCutShortThenZeros",
                 [](const auto& j) {
                     cut_last_bytes(j, 7);
                     append_bytes(j, std::string(4096, '\0'));
                 },
                 4},
        // Before a torn tail was cut off for good, the next change could be written over its start
        // and a power cut leave the rest of the older, longer entry after it.
        TornTail{"AWholeEntryOverTheStartOfALongerTornOne",
                 [](const auto& j) { overwrite_longer_torn_entry(j, std::string::npos); }, 5},
        TornTail{"HalfAnEntryOverTheStartOfALongerTornOne", [](const auto& j) { overwrite_longer_torn_entry(j, 2); },
                 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A record whose certificate time JSON cannot write (past 9999-12-31T23:59:59.999999999Z, before
// 0001-01-01T00:00:00Z, nanos outside 0 to 999,999,999) is refused now, but one may be on disk
// already: in a journal written by an earlier build, or in a records.json edited by hand, whose
// reader takes a date such as "9999-12-31T23:59:59-00:01". It never takes the process down: it is
// listed, the other changes go on and survive, an export that holds it is refused naming it, and
// it can be changed or deleted; records.json cannot hold it, so the journal is folded into it
// only once the time is mended.
struct StoredUnwritable {
    const char* name;
    // Puts the record "dated" on disk beside others, for `cli` to start on; answers the ids stored.
    std::vector<std::string> (*plant)(CliProcess& cli);
    int64_t seconds;  // its not_before
};

class CliUnwritableRecord : public ::testing::TestWithParam<StoredUnwritable> {};

Record dated_record(int64_t not_before) {
    Record r;
    r.set_id("dated");
    r.mutable_conn()->set_name("dated");
    r.mutable_conn()->mutable_client_cert()->mutable_info()->mutable_not_before()->set_seconds(not_before);
    return r;
}

TEST_P(CliUnwritableRecord, IsListedChangedAndDeletedAnExportOfItNamesItAndOtherChangesGoOn) {
    TempDir home;
    CliProcess cli(home.path());
    std::vector<std::string> stored = GetParam().plant(cli);
    std::string records_file = read_file(cli.records_file());
    ASSERT_TRUE(cli.start());
    std::vector<Record> listed = list_all(cli);
    ASSERT_EQ(ids_of(listed), stored);
    EXPECT_EQ(listed.back().conn().client_cert().info().not_before().seconds(), GetParam().seconds);

    stored.push_back(upsert_named(cli, "after").id());
    google::protobuf::Empty empty;
    halven::cli::ImportRequest import;
    import.set_data(R"({"format":2,"records":[{"id":"imported","conn":{"name":"i"}}]})");
    grpc::Status st = cli.config().Import(call_context().get(), import, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
    stored.push_back("imported");
    halven::cli::ExportRequest everything;
    everything.mutable_selector()->set_all(true);
    everything.set_format(halven::cli::EXPORT_FORMAT_JSON);
    halven::cli::ConfigData data;
    st = cli.config().Export(call_context().get(), everything, &data);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
    EXPECT_THAT(st.error_message(), HasSubstr("record \"dated\""));
    EXPECT_THAT(st.error_message(), HasSubstr("conn.client_cert.info.not_before"));
    halven::cli::ExportRequest others = everything;
    others.mutable_selector()->set_all(false);
    others.mutable_selector()->add_ids(stored.front());
    st = cli.config().Export(call_context().get(), others, &data);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(nlohmann::json::parse(data.data())["records"].size(), 1u);

    // Past the size at which the journal is folded into records.json, which cannot hold the record.
    for (int i = 0; i < 40; ++i) stored.push_back(upsert_named(cli, "r" + std::to_string(i), 2000).id());
    EXPECT_THAT(cli.stderr_text(), HasSubstr("halven-cli WARN the record \"dated\" cannot be written as JSON: its "
                                             "conn.client_cert.info.not_before"));
    EXPECT_EQ(read_file(cli.records_file()), records_file) << "records.json cannot hold the record";
    cli.kill_hard();
    ASSERT_TRUE(cli.start());
    EXPECT_EQ(ids_of(list_all(cli)), stored);

    // Changed, it takes a time that JSON writes, like any record; then it is exported, and the
    // journal is folded into records.json.
    Record out;
    st = cli.config().Upsert(call_context().get(), dated_record(GetParam().seconds + 1), &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    st = cli.config().Upsert(call_context().get(), dated_record(4102444800), &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    st = cli.config().Export(call_context().get(), everything, &data);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(nlohmann::json::parse(data.data())["records"].size(), stored.size());
    nlohmann::json doc = nlohmann::json::parse(read_file(cli.records_file()), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["records"].size(), stored.size()) << "the journal was folded into records.json";

    halven::cli::Selector dated;
    dated.add_ids("dated");
    st = cli.config().Delete(call_context().get(), dated, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
    stored.erase(std::find(stored.begin(), stored.end(), "dated"));
    EXPECT_EQ(ids_of(list_all(cli)), stored);
    stored.push_back(upsert_named(cli, "last").id());
    cli.kill_hard();
    ASSERT_TRUE(cli.start());
    EXPECT_EQ(ids_of(list_all(cli)), stored);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliUnwritableRecord,
                         ::testing::Values(StoredUnwritable{"InTheJournal",
                                                            [](CliProcess& cli) {
                                                                std::vector<std::string> ids;
                                                                EXPECT_TRUE(cli.start());
                                                                ids.push_back(upsert_named(cli, "a").id());
                                                                ids.push_back(upsert_named(cli, "b").id());
                                                                cli.kill_hard();
                                                                append_bytes(cli.config_folder() / "records.journal",
                                                                             put_entry({dated_record(253402300800)}));
                                                                ids.push_back("dated");
                                                                return ids;
                                                            },
                                                            253402300800},
                                           StoredUnwritable{
                                               "InTheRecordsFile",
                                               [](CliProcess& cli) {
                                                   write_file(
                                                       cli.records_file(),
                                                       R"({"records":[{"id":"a","conn":{"name":"a"}},)"
                                                       R"({"id":"dated","conn":{"name":"dated","client_cert":)"
                                                       R"({"info":{"not_before":"9999-12-31T23:59:59-00:01"}}}}]})");
                                                   return std::vector<std::string>{"a", "dated"};
                                               },
                                               253402300859}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliJournal, IsFoldedIntoTheRecordsFileOnceItPassesItsSize) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    std::filesystem::path journal = cli.config_folder() / "records.journal";
    std::vector<std::string> stored;
    uintmax_t largest = 0;
    // Records of about 2 KiB: 300 of them pass any journal floor several times over.
    for (int i = 0; i < 300; ++i) {
        stored.push_back(upsert_named(cli, "r" + std::to_string(i), 2000).id());
        largest = std::max(largest, size_of(journal));
        uintmax_t snapshot = size_of(cli.records_file());
        ASSERT_LE(size_of(journal), std::max<uintmax_t>(snapshot, 64 * 1024) + 4096) << "after upsert " << i;
    }
    EXPECT_GT(largest, 0u) << "the journal was used";
    nlohmann::json doc = nlohmann::json::parse(read_file(cli.records_file()), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_GT(doc["records"].size(), 100u) << "the records file took in the journal's changes";
    cli.kill_hard();
    ASSERT_TRUE(cli.start());
    EXPECT_EQ(ids_of(list_all(cli)), stored);
}

TEST(CliJournal, ChangesOfEveryKindSurviveAKill) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    Record a = upsert_named(cli, "a");
    Record b = upsert_named(cli, "b");
    Record c = upsert_named(cli, "c");
    Record changed = b;
    changed.mutable_conn()->set_name("b again");
    changed.add_tags("t");
    Record out;
    ASSERT_TRUE(cli.config().Upsert(call_context().get(), changed, &out).ok());
    halven::cli::Selector gone;
    gone.add_ids(a.id());
    google::protobuf::Empty empty;
    ASSERT_TRUE(cli.config().Delete(call_context().get(), gone, &empty).ok());
    halven::cli::ImportRequest req;
    req.set_data(R"({"format":2,"records":[{"id":"imported","conn":{"name":"i"}}]})");
    ASSERT_TRUE(cli.config().Import(call_context().get(), req, &empty).ok());
    std::vector<Record> expected = list_all(cli);
    ASSERT_EQ(expected.size(), 3u);
    cli.kill_hard();
    ASSERT_TRUE(cli.start());
    std::vector<Record> after = list_all(cli);
    ASSERT_EQ(after.size(), expected.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(after[i], expected[i]))
            << after[i].DebugString();
    }
    EXPECT_EQ(ids_of(after), (std::vector<std::string>{changed.id(), c.id(), "imported"}));
}

// A journal whose header names another records.json than the one there. Its changes are never
// applied on top of a file they did not follow; when that file does not hold them already, they
// are kept aside, with a warning, for the user to look at.
struct ForeignJournal {
    const char* name;
    // Given the folder and the records as they were (records.json holds the first, the journal the
    // others), changes what is there; answers the records that are stored after it.
    std::vector<std::string> (*prepare)(const std::filesystem::path& folder, const std::vector<Record>& stored);
    bool kept;  // false: its changes are in records.json already, and it is replaced by the next change
};

std::string records_json(const std::vector<Record>& records) {
    halven::cli::Records all;
    for (const Record& r : records) *all.add_records() = r;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string text;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(all, &text, options).ok());
    return text;
}

class CliForeignJournal : public ::testing::TestWithParam<ForeignJournal> {};

TEST_P(CliForeignJournal, IsNotAppliedAndIsKeptAsideUnlessTheRecordsFileHoldsItsChanges) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    for (const char* name : {"a", "b", "c"}) upsert_named(cli, name);
    std::vector<Record> stored = list_all(cli);
    cli.kill_hard();
    std::filesystem::path folder = cli.config_folder();
    std::filesystem::path journal = folder / "records.journal";
    std::filesystem::path ignored = folder / "records.journal.ignored";
    std::vector<std::string> expected = GetParam().prepare(folder, stored);
    std::string journal_bytes = read_file(journal);

    ASSERT_TRUE(cli.start());
    EXPECT_EQ(ids_of(list_all(cli)), expected);
    if (GetParam().kept) {
        EXPECT_THAT(cli.stderr_text(), HasSubstr("halven-cli WARN the journal " + journal.string() +
                                                 " follows another version of " + cli.records_file().string()));
        EXPECT_THAT(cli.stderr_text(), HasSubstr("it is kept as " + ignored.string()));
        EXPECT_EQ(read_file(ignored), journal_bytes);
    } else {
        EXPECT_THAT(cli.stderr_text(),
                    HasSubstr("halven-cli INFO the journal " + journal.string() + " was left by a rewrite of " +
                              cli.records_file().string() + " that already holds its changes"));
        EXPECT_FALSE(std::filesystem::exists(ignored));
    }
    expected.push_back(upsert_named(cli, "after").id());
    expected.push_back(upsert_named(cli, "and after").id());
    cli.kill_hard();
    ASSERT_TRUE(cli.start());
    EXPECT_EQ(ids_of(list_all(cli)), expected);
    EXPECT_THAT(cli.stderr_text(), Not(HasSubstr("WARN"))) << "the new journal follows the records file";
    if (GetParam().kept) {
        EXPECT_EQ(read_file(ignored), journal_bytes) << "nothing overwrites the kept journal";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliForeignJournal,
                         ::testing::Values(ForeignJournal{"RecordsFileEditedByHand",
                                                          [](const auto& folder, const auto&) {
                                                              write_file(
                                                                  folder / "records.json",
                                                                  R"({"records":[{"id":"only","conn":{"name":"o"}}]})");
                                                              return std::vector<std::string>{"only"};
                                                          },
                                                          true},
                                           ForeignJournal{"RecordsFileRemovedByHand",
                                                          [](const auto& folder, const auto&) {
                                                              std::filesystem::remove(folder / "records.json");
                                                              return std::vector<std::string>{};
                                                          },
                                                          true},
                                           ForeignJournal{"AByteOfItsHeaderChanged",
                                                          [](const auto& folder, const auto& stored) {
                                                              change_byte(folder / "records.journal", 30,
                                                                          [](unsigned char b) -> unsigned char {
                                                                              return b ^ 0x01;
                                                                          });
                                                              return std::vector<std::string>{stored[0].id()};
                                                          },
                                                          true},
                                           // A crash after the new records.json is in place but before the journal
                                           // goes: the file holds every change already.
                                           ForeignJournal{"LeftByAFinishedRewrite",
                                                          [](const auto& folder, const auto& stored) {
                                                              write_file(folder / "records.json", records_json(stored));
                                                              return ids_of(stored);
                                                          },
                                                          false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliJournal, ADamagedOneStopsTheStartAndIsLeftUntouched) {
    TempDir home;
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    upsert_named(cli, "a");
    cli.stop();
    std::filesystem::path journal = cli.config_folder() / "records.journal";
    write_file(journal, "not a journal at all, but long enough to hold a header");
    ::chmod(journal.c_str(), 0600);
    Finished f = run_to_exit({"api", "--grpc-addr", "127.0.0.1:" + std::to_string(free_port())}, home.path());
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_THAT(f.stderr_text, HasSubstr(journal.string() + " is damaged at byte 0 and was left untouched"));
    EXPECT_EQ(read_file(journal), "not a journal at all, but long enough to hold a header");
}

TEST(CliJournal, TwoProcessesFollowEachOthersJournalAndRewrites) {
    TempDir home;
    CliProcess first(home.path());
    CliProcess second(home.path());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    std::vector<std::string> stored;
    // Enough 2 KiB records for the journal to be folded into the records file several times, by
    // whichever process happens to pass the size.
    for (int i = 0; i < 120; ++i) {
        CliProcess& writer = i % 2 ? second : first;
        stored.push_back(upsert_named(writer, "r" + std::to_string(i), 2000).id());
        if (i % 10 == 9) {
            halven::cli::Selector gone;
            gone.add_ids(stored.front());
            google::protobuf::Empty empty;
            ASSERT_TRUE((i % 20 == 9 ? second : first).config().Delete(call_context().get(), gone, &empty).ok());
            stored.erase(stored.begin());
        }
    }
    EXPECT_EQ(ids_of(list_all(first)), stored);
    EXPECT_EQ(ids_of(list_all(second)), stored);
}

}  // namespace
}  // namespace halven::api_process::test
