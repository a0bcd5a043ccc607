// halven.cli.Config: records, tags, export and import, gateway routes.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_process.hpp"

namespace halven::api_process::test {
namespace {
using halven::cli::Record;
using halven::cli::Selector;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Builds a record with no id, so Upsert treats it as new. The remote address is made from the name
// ("web" gives "web.internal:443"), which lets a test rebuild the same record from a name alone.
Record make_record(const std::string& name, std::vector<std::string> tags = {}) {
    Record r;
    for (const std::string& t : tags) r.add_tags(t);
    r.mutable_conn()->set_name(name);
    r.mutable_conn()->set_remote_addr(name + ".internal:443");
    return r;
}

// Builds a Selector as given. The cases below show how the store reads it: `all` set wins over any
// ids and tags; otherwise a record is chosen when its id is listed or it carries any listed tag.
Selector select(bool all, std::vector<std::string> ids, std::vector<std::string> tags) {
    Selector s;
    s.set_all(all);
    for (const std::string& i : ids) s.add_ids(i);
    for (const std::string& t : tags) s.add_tags(t);
    return s;
}

// MessageDifferencer compares the whole message, including which fields are set and not only their
// values. The tests use it to show that presence and bytes survive storage.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Each test gets its own config home and its own halven-cli. `home` is declared before `cli`, so
// the folder exists when the process is built and is removed only after the process has been
// stopped, since members are destroyed in reverse order.
class CliConfig : public ::testing::Test {
protected:
    // The test is abandoned if the process never reports its gRPC port as served.
    void SetUp() override { ASSERT_TRUE(cli.start()); }

    // A failed call only adds an EXPECT failure, so the test goes on with an empty Record; a later
    // id() on it is then empty.
    Record upsert(const Record& in) {
        Record out;
        grpc::Status st = cli.config().Upsert(call_context().get(), in, &out);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return out;
    }
    // Returns the records in the order the store answers them. Tests using ElementsAre rely on
    // that order being insertion order, with a replaced record keeping its place.
    std::vector<Record> list(const Selector& s) {
        halven::cli::Records out;
        grpc::Status st = cli.config().List(call_context().get(), s, &out);
        EXPECT_TRUE(st.ok()) << st.error_message();
        return {out.records().begin(), out.records().end()};
    }
    std::vector<std::string> names(const Selector& s) {
        std::vector<std::string> out;
        for (const Record& r : list(s)) out.push_back(r.conn().name());
        return out;
    }
    std::vector<Record> all() { return list(select(true, {}, {})); }

    TempDir home;
    CliProcess cli{home.path()};
};

// The same input is stored twice, which must give two records with different ids.
TEST_F(CliConfig, UpsertGivesANewRecordARandomIdAndAnswersTheRecordAsStored) {
    Record in = make_record("web", {"prod"});
    in.mutable_conn()->set_protocol(halven::cli::TCP);
    // A bytes value with a zero byte in it, to show that bytes are stored exactly and not as text.
    in.mutable_conn()->set_ca_cert(std::string("\x00\x01\xff", 3));
    Record a = upsert(in);
    Record b = upsert(in);
    ASSERT_TRUE(a.has_id());
    // A version 4 UUID in lower case: the version digit is 4 and the variant digit is one of 8, 9,
    // a or b.
    EXPECT_THAT(a.id(), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_NE(a.id(), b.id());
    // The answer must be the input plus the new id and nothing else; no field may be added,
    // dropped or defaulted.
    Record expected = in;
    expected.set_id(a.id());
    EXPECT_TRUE(same(a, expected)) << a.DebugString();
    std::vector<Record> stored = all();
    ASSERT_EQ(stored.size(), 2u);
    // stored[0] is `a` because List keeps insertion order, and `a` was stored first.
    EXPECT_TRUE(same(stored[0], a)) << "fields, presence and bytes are kept: " << stored[0].DebugString();
}

// "one" is replaced in its own place: the list stays "one again" then "two", not "two" then "one
// again".
TEST_F(CliConfig, UpsertWithAnIdReplacesThatRecordInPlace) {
    Record first = upsert(make_record("one"));
    Record second = upsert(make_record("two"));
    Record changed = make_record("one again", {"t"});
    changed.set_id(first.id());
    // Upsert answers the record as stored, which here is exactly the input, including the id it
    // already had.
    EXPECT_TRUE(same(upsert(changed), changed));
    EXPECT_THAT(names(select(true, {}, {})), ElementsAre("one again", "two"));
    (void)second;
}

// An id the store does not know is kept as given rather than replaced by a random one.
TEST_F(CliConfig, UpsertWithAnUnknownIdStoresTheRecordUnderThatId) {
    Record in = make_record("given");
    in.set_id("my-own-id");
    EXPECT_EQ(upsert(in).id(), "my-own-id");
    EXPECT_THAT(names(select(false, {"my-own-id"}, {})), ElementsAre("given"));
}

// An id that is set but empty counts as no id, so a random one is given.
TEST_F(CliConfig, UpsertWithAnEmptyIdIsANewRecord) {
    Record in = make_record("blank");
    in.set_id("");
    Record out = upsert(in);
    EXPECT_FALSE(out.id().empty());
}

// `ids` holds record names; the fixture turns them into the stored ids. `expected` lists the names
// of the records the selector should choose.
struct Selection {
    const char* name;
    bool all;
    std::vector<std::string> ids;  // names of the records, turned into their ids
    std::vector<std::string> tags;
    std::vector<std::string> expected;
};

// Four records with overlapping tags, so that one fixture can cover joins, overlaps and unknown
// ids and tags.
class CliConfigSelector : public CliConfig, public ::testing::WithParamInterface<Selection> {
protected:
    // a: tags x; b: tags x, y; c: no tags; d: tags z
    void SetUp() override {
        // The process must be started before the records can be stored.
        CliConfig::SetUp();
        for (auto [name, tags] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"a", {"x"}}, {"b", {"x", "y"}}, {"c", {}}, {"d", {"z"}}}) {
            // Keeps the random id each name was given, so a case can select records by name.
            ids[name] = upsert(make_record(name, tags)).id();
        }
    }
    Selector selector() {
        std::vector<std::string> id_list;
        // A name the fixture did not store ("nope") is sent as a literal id. count() is checked
        // first because operator[] would insert an empty id into the map.
        for (const std::string& n : GetParam().ids) id_list.push_back(ids.count(n) ? ids[n] : n);
        return select(GetParam().all, id_list, GetParam().tags);
    }
    std::map<std::string, std::string> ids;
};

// The order is not compared here, only which records are chosen.
TEST_P(CliConfigSelector, ListChoosesTheSelectedRecords) {
    EXPECT_THAT(names(selector()), UnorderedElementsAreArray(GetParam().expected));
}

// What must be left is every record minus the expected ones; for "OneTag" that is {c, d}.
TEST_P(CliConfigSelector, DeleteRemovesExactlyTheSelectedRecords) {
    google::protobuf::Empty empty;
    ASSERT_TRUE(cli.config().Delete(call_context().get(), selector(), &empty).ok());
    std::set<std::string> left = {"a", "b", "c", "d"};
    for (const std::string& n : GetParam().expected) left.erase(n);
    EXPECT_THAT(names(select(true, {}, {})), UnorderedElementsAreArray(left));
}

// "IdsAndTagsJoin" chooses c by id and d by tag z, giving {c, d}. "OverlapCountsOnce" chooses a by
// id and both a and b by tag x, giving {a, b} with no duplicate. "Nothing" has all=false and empty
// lists, so it chooses none, and Delete then removes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, CliConfigSelector,
                         ::testing::Values(Selection{"All", true, {}, {}, {"a", "b", "c", "d"}},
                                           Selection{"AllWinsOverLists", true, {"c"}, {"z"}, {"a", "b", "c", "d"}},
                                           Selection{"OneId", false, {"c"}, {}, {"c"}},
                                           Selection{"UnknownId", false, {"nope"}, {}, {}},
                                           Selection{"OneTag", false, {}, {"x"}, {"a", "b"}},
                                           Selection{"UnknownTag", false, {}, {"w"}, {}},
                                           Selection{"IdsAndTagsJoin", false, {"c"}, {"z"}, {"c", "d"}},
                                           Selection{"OverlapCountsOnce", false, {"a"}, {"x"}, {"a", "b"}},
                                           Selection{"Nothing", false, {}, {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tags are answered sorted and without duplicates. After b is deleted, "db" is gone, but "eu"
// stays because a still uses it.
TEST_F(CliConfig, GetTagsAnswersEveryTagInUseSortedOnce) {
    google::protobuf::Empty empty;
    halven::cli::GetTagsResponse tags;
    ASSERT_TRUE(cli.config().GetTags(call_context().get(), empty, &tags).ok());
    EXPECT_THAT(tags.tags(), IsEmpty());
    upsert(make_record("a", {"prod", "eu"}));
    Record b = upsert(make_record("b", {"eu", "db"}));
    ASSERT_TRUE(cli.config().GetTags(call_context().get(), empty, &tags).ok());
    EXPECT_THAT(tags.tags(), ElementsAre("db", "eu", "prod"));
    ASSERT_TRUE(cli.config().Delete(call_context().get(), select(false, {b.id()}, {}), &empty).ok());
    ASSERT_TRUE(cli.config().GetTags(call_context().get(), empty, &tags).ok());
    EXPECT_THAT(tags.tags(), ElementsAre("eu", "prod"));
}

// The format is taken as an int and cast, so a test can also send values the export refuses. The
// default of 2 is the one format Export accepts.
halven::cli::ExportRequest export_request(const Selector& s, bool remove_tags = false, int format = 2) {
    halven::cli::ExportRequest req;
    *req.mutable_selector() = s;
    req.set_remove_tags(remove_tags);
    req.set_format(static_cast<halven::cli::ExportFormat>(format));
    return req;
}

// Only the record tagged "x" is exported. Its certificate key holds a zero byte, and it has a
// source and an autostart set explicitly to false, so the round trip covers bytes, presence and
// every one of these fields.
TEST_F(CliConfig, ExportOfTheChosenRecordsImportsIntoAnotherStoreUnchanged) {
    Record a = make_record("a", {"x"});
    a.mutable_conn()->mutable_client_cert()->set_cert("CERT");
    a.mutable_conn()->mutable_client_cert()->set_key(std::string("\x00key", 4));
    a.mutable_conn()->set_autostart(false);
    a.set_source("portal-route-7");
    a = upsert(a);
    upsert(make_record("b", {"y"}));
    halven::cli::ConfigData data;
    ASSERT_TRUE(cli.config().Export(call_context().get(), export_request(select(false, {}, {"x"})), &data).ok());
    nlohmann::json doc = nlohmann::json::parse(data.data());
    EXPECT_EQ(doc["format"], 2);
    EXPECT_EQ(doc["records"].size(), 1u);

    // A second process with its own empty store, so anything listed there came from the import.
    TempDir other_home;
    CliProcess other(other_home.path());
    ASSERT_TRUE(other.start());
    halven::cli::ImportRequest req;
    req.set_data(data.data());
    google::protobuf::Empty empty;
    grpc::Status st = other.config().Import(call_context().get(), req, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
    halven::cli::Records imported;
    ASSERT_TRUE(other.config().List(call_context().get(), select(true, {}, {}), &imported).ok());
    ASSERT_EQ(imported.records_size(), 1);
    // The comparison is with `a` as stored, id included, so import keeps the exported id.
    EXPECT_TRUE(same(imported.records(0), a)) << imported.records(0).DebugString();
}

// With remove_tags set, the "tags" key is left out of each exported record altogether, not written
// as an empty list.
TEST_F(CliConfig, ExportLeavesTagsOutWhenAskedTo) {
    upsert(make_record("a", {"x", "y"}));
    halven::cli::ConfigData data;
    ASSERT_TRUE(cli.config().Export(call_context().get(), export_request(select(true, {}, {}), true), &data).ok());
    nlohmann::json doc = nlohmann::json::parse(data.data());
    ASSERT_EQ(doc["records"].size(), 1u);
    EXPECT_FALSE(doc["records"][0].contains("tags")) << doc.dump();
    EXPECT_EQ(doc["records"][0]["conn"]["name"], "a");
}

// Only format 2 is served. Format 0, 1 and 3 each answer INVALID_ARGUMENT.
TEST_F(CliConfig, ExportRefusesEveryFormatButTwo) {
    for (int format : {0, 1, 3}) {
        halven::cli::ConfigData data;
        grpc::Status st =
            cli.config().Export(call_context().get(), export_request(select(true, {}, {}), false, format), &data);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << format;
    }
}

// The record with old's id replaces it at the same position, and the record without an id is
// appended with a new one. `kept` is not touched.
TEST_F(CliConfig, ImportReplacesRecordsOfTheSameIdAndAddsTheOthers) {
    Record kept = upsert(make_record("kept"));
    Record old = upsert(make_record("old"));
    Record renamed = make_record("new");
    renamed.set_id(old.id());
    halven::cli::ImportRequest req;
    // The first record carries old's id and a full conn. The second has only a name, so the store
    // has to give it an id.
    nlohmann::json doc = {{"format", 2},
                          {"records",
                           {{{"id", old.id()}, {"conn", {{"name", "new"}, {"remote_addr", "new.internal:443"}}}},
                            {{"conn", {{"name", "fresh"}}}}}}};
    req.set_data(doc.dump());
    google::protobuf::Empty empty;
    ASSERT_TRUE(cli.config().Import(call_context().get(), req, &empty).ok());
    std::vector<Record> stored = all();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(same(stored[0], kept));
    // `renamed` is built with make_record("new"), so its remote address matches the JSON, and the
    // whole record, id included, must come back equal.
    EXPECT_TRUE(same(stored[1], renamed));
    EXPECT_EQ(stored[2].conn().name(), "fresh");
    EXPECT_FALSE(stored[2].id().empty());
}

// `depth` arrays, one inside the other, around `inner`.
std::string nested(size_t depth, const std::string& inner = "") {
    // For example, nested(2, "x") gives "[[x]]".
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `reason` must appear within the error message; the whole message is not compared.
struct BadImport {
    const char* name;
    std::string data;
    const char* reason;
};

class CliConfigImport : public CliConfig, public ::testing::WithParamInterface<BadImport> {};

// records.json is compared byte for byte too, so a refused import may not even rewrite the file.
TEST_P(CliConfigImport, RefusesDamagedDataWithTheReasonAndStoresNothing) {
    upsert(make_record("before", {"t"}));
    std::vector<Record> before = all();
    std::string file_before = read_file(cli.records_file());
    halven::cli::ImportRequest req;
    req.set_data(GetParam().data);
    google::protobuf::Empty empty;
    grpc::Status st = cli.config().Import(call_context().get(), req, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), HasSubstr(GetParam().reason));
    std::vector<Record> after = all();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(same(after[0], before[0]));
    EXPECT_EQ(read_file(cli.records_file()), file_before);
}

// Nesting worked through: the document object and the records array are two levels, so nested(31)
// makes 33, which is past 32 and refused. nested(30) makes exactly 32, which the depth check
// accepts; that data is then refused later because record 0 is an array. In
// "BracketsInTextsAreText" the hundred brackets sit inside a string, and the escaped quote keeps
// that string open; the expected error is about record 0, not about nesting.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliConfigImport,
    ::testing::Values(
        BadImport{"Empty", "", "not a JSON document"}, BadImport{"NotJson", "id,name\n1,web\n", "not a JSON document"},
        BadImport{"CutShort", R"({"format":2,"records":[{"conn":{"name":"a"}})", "not a JSON document"},
        BadImport{"NotAnObject", "[1,2]", "not a JSON object"},
        BadImport{"OtherFormat", R"({"format":1,"records":[]})", "not an export of format 2"},
        BadImport{"NoFormat", R"({"records":[]})", "not an export of format 2"},
        BadImport{"NoRecords", R"({"format":2})", "no \"records\" list"},
        // The first record is good: a later bad one must still keep it from being stored.
        BadImport{"OneBadRecordAmongGood", R"({"format":2,"records":[{"conn":{"name":"ok"}},{"conn":{"port":1}}]})",
                  "record 1"},
        BadImport{"RecordNotAnObject", R"({"format":2,"records":["web"]})", "record 0 is not a JSON object"},
        BadImport{"WrongFieldType", R"({"format":2,"records":[{"conn":{"remote_addr":["a"]}}]})", "record 0"},
        // Nesting is refused before any parser recurses into it: deep enough to overflow the
        // stack of a recursive parser, and just past the limit, inside a record and around it.
        BadImport{"NestedSeventyThousandDeep",
                  R"({"format":2,"records":[{"conn":{"name":"a"},"x":)" + nested(70000) + "}]}",
                  "nests deeper than 32 levels"},
        BadImport{"NestedJustPastTheLimit", R"({"format":2,"records":[)" + nested(31) + "]}",
                  "nests deeper than 32 levels"},
        BadImport{"NestedToTheLimit", R"({"format":2,"records":[)" + nested(30) + "]}",
                  "record 0 is not a JSON object"},
        BadImport{"NestedAroundTheDocument", nested(100000, R"({"format":2,"records":[]})"),
                  "nests deeper than 32 levels"},
        // Brackets inside texts are not nesting.
        BadImport{"BracketsInTextsAreText",
                  R"({"format":2,"records":[{"conn":{"name":")" + std::string(100, '[') + R"(\""},"x":1}]})",
                  "record 0"},
        // The JSON reader takes a date whose offset moves it past the years 1 to 9999, which JSON
        // cannot write back: stored, such a record could not be exported.
        BadImport{"ADateMovedPastTheLastByItsOffset",
                  R"({"format":2,"records":[{"conn":{"name":"ok"}},)"
                  R"({"conn":{"client_cert":{"info":{"not_after":"9999-12-31T23:59:59-00:01"}}}}]})",
                  "record 1's conn.client_cert.info.not_after"},
        BadImport{
            "ADateMovedBeforeTheFirstByItsOffset",
            R"({"format":2,"records":[{"conn":{"client_cert":{"info":{"not_before":"0001-01-01T00:00:00+00:01"}}}}]})",
            "record 0's conn.client_cert.info.not_before"}),
    [](const auto& info) { return std::string(info.param.name); });

// The application reads at most 4,194,304 bytes in one reply, so `List` and `Export` of everything
// must stay under that, and one record may take at most 64 KiB of List.
constexpr size_t kRecordCap = 65536;
// Both caps are inclusive limits, as the tests at and just past each limit show.
constexpr size_t kListCap = 4194304;

// A record whose encoded size (with `id` set to a UUID-sized id) is exactly `size` bytes.
Record record_of_size(size_t size, const std::string& id = "00000000-0000-4000-8000-000000000000") {
    // The id is set first, so the size includes an id as long as the one the store would give.
    Record r;
    r.set_id(id);
    r.mutable_conn()->set_remote_addr("big.internal:443");
    // The size with an empty name is the overhead that every name length adds to.
    r.mutable_conn()->set_name("");
    size_t overhead = r.ByteSizeLong();
    // The name's length prefix grows with the name: find the length that lands on `size`.
    for (size_t n = size - overhead; n > 0; --n) {
        // The name's length prefix, and the prefix of the conn message around it, widen as the
        // name grows. The first try can therefore overshoot, and each step down shortens the name
        // by one byte until the record fits. Callers assert the exact size they need.
        r.mutable_conn()->set_name(std::string(n, 'n'));
        if (r.ByteSizeLong() <= size) break;
    }
    return r;
}

// A record at exactly 65536 bytes is accepted. The refusals that follow are for one byte more and
// for 3 MiB.
TEST_F(CliConfig, UpsertRefusesARecordOverSixtyFourKiBAndKeepsOneAtTheLimit) {
    Record at_limit = record_of_size(kRecordCap);
    ASSERT_EQ(at_limit.ByteSizeLong(), kRecordCap);
    Record out;
    grpc::Status st = cli.config().Upsert(call_context().get(), at_limit, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The helper lands on 65537 exactly, so the refusal is shown to be about a single byte.
    ASSERT_EQ(record_of_size(kRecordCap + 1).ByteSizeLong(), kRecordCap + 1);

    for (Record over : {record_of_size(kRecordCap + 1), record_of_size(3 * 1024 * 1024)}) {
        // The helper sized the record with a 36-character id, the length of a generated UUID, so
        // the record the store would keep is still over the cap.
        over.clear_id();  // a new record: the id it is given counts too
        st = cli.config().Upsert(call_context().get(), over, &out);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << over.ByteSizeLong();
        EXPECT_THAT(st.error_message(), HasSubstr("at most 65536 bytes")) << over.ByteSizeLong();
    }
    // Only the record at the limit was stored.
    EXPECT_EQ(all().size(), 1u);
}

// The export of a record is always larger than its share of List, so a store can only come near
// the List cap from a records.json written before the export was measured. Its List still stays
// under the cap.
TEST(CliConfigCaps, UpsertAndImportRefuseWhatWouldMakeTheListOfEverythingPassFourMiB) {
    // 63 records of 64 KiB, then one that fills up to 50 bytes below the cap.
    halven::cli::Records records;
    // Zero-pads i to 12 digits, so every id has the same 36 characters as the default and each
    // record stays at 65536 bytes. For example, id(7) gives
    // "00000000-0000-4000-8000-000000000007".
    auto id = [](int i) {
        std::string n = std::to_string(i);
        return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
    };
    for (int i = 0; i < 63; ++i) *records.add_records() = record_of_size(kRecordCap, id(i));
    *records.add_records() = record_of_size(kListCap - records.ByteSizeLong() - 4 - 50, id(63));
    ASSERT_EQ(records.ByteSizeLong(), kListCap - 50);
    // The store file is written directly with proto field names, so this store never went through
    // Upsert's export check.
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string text;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(records, &text, options).ok());
    TempDir home;
    // This is the folder that config_folder() names, and it is written before the process starts.
    write_file(home.path() / "halven-cli" / "records.json", text);
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());

    // One more small record passes the cap; so does an import of it.
    Record small = make_record("one too many"), r;
    // Fifty bytes of room is less than this record plus its prefix, so the List check refuses it.
    grpc::Status st = cli.config().Upsert(call_context().get(), small, &r);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), HasSubstr("would make the list of all records"));
    EXPECT_THAT(st.error_message(), HasSubstr("4194304 bytes"));
    halven::cli::ImportRequest req;
    // A record with a 400-character name cannot fit in the 50 bytes either, so the import is
    // refused as well.
    req.set_data(nlohmann::json({{"format", 2}, {"records", {{{"conn", {{"name", std::string(400, 'x')}}}}}}}).dump());
    google::protobuf::Empty empty;
    st = cli.config().Import(call_context().get(), req, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), HasSubstr("4194304 bytes"));

    // Replacing a record by one of the same size grows neither reply, and the list of everything
    // still arrives whole with the default 4 MiB limit of a client.
    Record same_size = records.records(0);
    // Same length and a different letter, so the record's size is unchanged. The update is
    // accepted because neither reply grows, even in a store this full.
    same_size.mutable_conn()->set_name(std::string(same_size.conn().name().size(), 'm'));
    st = cli.config().Upsert(call_context().get(), same_size, &r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    halven::cli::Records everything;
    ASSERT_TRUE(cli.config().List(call_context().get(), select(true, {}, {}), &everything).ok());
    EXPECT_EQ(everything.records_size(), 64);
    // The List size is exactly what it was before the replacement.
    EXPECT_EQ(everything.ByteSizeLong(), kListCap - 50);
}

// The size of the Export of everything as the application receives it: the reply message's bytes,
// which its decoder refuses past 4,194,304.
size_t export_reply_size(CliProcess& cli) {
    // raw_call hands back the reply bytes undecoded, so this is the size a client's decoder would
    // be asked to take, wrapper and prefix included.
    RawReply reply =
        raw_call(cli.port(), "/halven.cli.Config/Export", export_request(select(true, {}, {})).SerializeAsString());
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    return reply.message.size();
}

// A record with a client certificate of `cert_bytes` bytes: base64 and indentation make its
// export a third larger than its share of List.
Record with_certificate(const std::string& name, size_t cert_bytes) {
    // Fills the certificate with one repeated byte. Its size drives the export up faster than the
    // List.
    Record r = make_record(name);
    r.mutable_conn()->mutable_client_cert()->set_cert(std::string(cert_bytes, '\x5a'));
    return r;
}

// Export and List differ in size, so both are kept within the application's reply limit: whatever
// is stored can be exported through the application and imported back.
TEST_F(CliConfig, UpsertAndImportRefuseWhatWouldMakeTheExportOfEverythingPassFourMiB) {
    // Each record adds about 48 KB to List and more to the export. Within 100 tries the List alone
    // would pass 4 MiB, so the loop must hit a refusal, and the checks below show that the export
    // check came first.
    grpc::Status refused;
    int stored = 0;
    for (; stored < 100; ++stored) {
        Record out;
        refused =
            cli.config().Upsert(call_context().get(), with_certificate("r" + std::to_string(stored), 48000), &out);
        if (!refused.ok()) break;
    }
    // If all 100 upserts succeeded, `refused` is OK and this assertion fails.
    ASSERT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << stored << " stored";
    EXPECT_THAT(refused.error_message(), HasSubstr("export of all records"));
    EXPECT_THAT(refused.error_message(), HasSubstr("at most 4194304 bytes"));
    halven::cli::Records everything;
    ASSERT_TRUE(cli.config().List(call_context().get(), select(true, {}, {}), &everything).ok());
    // List still has more than 50000 bytes of room, which is enough for another record, so it was
    // the export that set the limit.
    EXPECT_LT(everything.ByteSizeLong() + 50000, kListCap) << "List had room for more: the export was the limit";

    // Fill to the byte: a record whose name takes the export to exactly the limit is stored, one
    // byte more is refused; and the store's own sum of the sizes matches the real export.
    size_t before = export_reply_size(cli);
    ASSERT_LE(before, kListCap);
    // A small probe record, used to measure how much one record adds to the export.
    Record probe = upsert(make_record("p"));
    size_t with_probe = export_reply_size(cli);
    ASSERT_GT(with_probe, before);
    ASSERT_LE(with_probe, kListCap);
    Record filling = probe;
    // Each ASCII letter added to the name adds one byte to the export, and at this size the
    // reply's length prefix keeps the same width. For example, with with_probe = 4194000 the name
    // gets 304 extra letters, and the export comes to exactly 4194304.
    filling.mutable_conn()->set_name("p" + std::string(kListCap - with_probe, 'n'));
    Record out;
    grpc::Status st = cli.config().Upsert(call_context().get(), filling, &out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A reply of exactly the cap is accepted, so the limit is inclusive.
    EXPECT_EQ(export_reply_size(cli), kListCap);
    // One more letter gives 4194305 bytes, which the next assertion expects to be named in the
    // error.
    filling.mutable_conn()->set_name(filling.conn().name() + "n");
    st = cli.config().Upsert(call_context().get(), filling, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), HasSubstr("would make the export of all records 4194305 bytes"));
    halven::cli::ImportRequest req;
    // The export is full to the byte, so even a tiny import is refused.
    req.set_data(R"({"format":2,"records":[{"conn":{"name":"x"}}]})");
    google::protobuf::Empty empty;
    st = cli.config().Import(call_context().get(), req, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(),
                HasSubstr("cannot import: storing the record would make the export of all records"));

    // The largest export there can be arrives whole with a client's default 4 MiB limit and is
    // taken back by another halven-cli.
    halven::cli::ConfigData data;
    st = cli.config().Export(call_context().get(), export_request(select(true, {}, {})), &data);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A reply of exactly 4194304 bytes arrives whole through a grpc++ client with its default
    // receive limit.
    ASSERT_EQ(data.ByteSizeLong(), kListCap);
    TempDir other_home;
    CliProcess other(other_home.path());
    ASSERT_TRUE(other.start());
    req.set_data(data.data());
    // A longer deadline, because importing about 4 MiB takes more than the usual 10 seconds.
    st = other.config().Import(call_context(30000).get(), req, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::vector<Record> mine = all();
    halven::cli::Records imported;
    ASSERT_TRUE(other.config().List(call_context().get(), select(true, {}, {}), &imported).ok());
    ASSERT_EQ(imported.records_size(), static_cast<int>(mine.size()));
    // The records come back in the same order and equal field by field.
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_TRUE(same(imported.records(static_cast<int>(i)), mine[i])) << i;
    // The other store's export is exactly the cap as well, so the import reproduced the sizes.
    EXPECT_EQ(export_reply_size(other), kListCap);
}

// 70 names of 65000 characters make the store already over the 4 MiB cap. Shrinking r0 and
// deleting r1 are accepted, while adding a record is refused.
TEST(CliConfigCaps, AStoreAlreadyPastFourMiBMayShrinkButNotGrow) {
    TempDir home;
    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < 70; ++i) {
        records.push_back({{"id", "r" + std::to_string(i)}, {"conn", {{"name", std::string(65000, 'n')}}}});
    }
    // The store file is written as {"records": [...]}, the same shape the test above writes
    // through MessageToJsonString.
    write_file(home.path() / "halven-cli" / "records.json", nlohmann::json({{"records", records}}).dump());
    CliProcess cli(home.path());
    ASSERT_TRUE(cli.start());
    Record smaller, out;
    smaller.set_id("r0");
    smaller.mutable_conn()->set_name("small now");
    grpc::Status st = cli.config().Upsert(call_context().get(), smaller, &out);
    EXPECT_TRUE(st.ok()) << st.error_message();
    Record more = make_record("more");
    st = cli.config().Upsert(call_context().get(), more, &out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    google::protobuf::Empty empty;
    EXPECT_TRUE(cli.config().Delete(call_context().get(), select(false, {"r1"}, {}), &empty).ok());
}

// Record 0 is valid; record 1 is one byte over the cap. The error names record 1, and the store,
// empty before, stays empty.
TEST_F(CliConfig, ImportRefusesARecordOverSixtyFourKiBAndStoresNone) {
    Record over = record_of_size(kRecordCap + 1);
    nlohmann::json doc = {
        {"format", 2},
        {"records",
         {{{"conn", {{"name", "fine"}}}},
          {{"id", over.id()}, {"conn", {{"name", over.conn().name()}, {"remote_addr", over.conn().remote_addr()}}}}}}};
    halven::cli::ImportRequest req;
    req.set_data(doc.dump());
    google::protobuf::Empty empty;
    grpc::Status st = cli.config().Import(call_context().get(), req, &empty);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(st.error_message(), HasSubstr("record 1"));
    EXPECT_THAT(st.error_message(), HasSubstr("at most 65536 bytes"));
    EXPECT_THAT(all(), IsEmpty());
}

// A certificate's times are protobuf Timestamps, which JSON (records.json, the export) writes only
// from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z, with nanos from 0 to 999,999,999.
// The application's own date reader takes dates past them, so one save from its form can carry
// such a time: it is refused, naming the field, before anything is stored, and the process goes
// on. The first and the last time there is are taken, and export and import back unchanged.
struct CertificateTime {
    const char* name;
    bool not_after;  // the field: not_after, or else not_before
    int64_t seconds;
    int32_t nanos;
    // Whether Upsert must accept the time. When it does, the record must also survive an export
    // and an import back.
    bool taken;
};

class CliConfigCertificateTime : public CliConfig, public ::testing::WithParamInterface<CertificateTime> {};

// The record stored first lets the test show that a refused upsert leaves the store exactly as it
// was.
TEST_P(CliConfigCertificateTime, UpsertRefusesATimeJsonCannotWriteNamingTheFieldAndTakesTheFirstAndTheLast) {
    const CertificateTime& p = GetParam();
    Record before = upsert(make_record("before"));
    Record dated = make_record("dated");
    halven::cli::CertificateInfo* info = dated.mutable_conn()->mutable_client_cert()->mutable_info();
    // The case decides which of the two certificate times is filled in.
    google::protobuf::Timestamp* time = p.not_after ? info->mutable_not_after() : info->mutable_not_before();
    time->set_seconds(p.seconds);
    time->set_nanos(p.nanos);
    Record stored;
    grpc::Status st = cli.config().Upsert(call_context().get(), dated, &stored);
    std::vector<Record> expected{before};
    if (p.taken) {
        ASSERT_TRUE(st.ok()) << st.error_message();
        expected.push_back(stored);
        halven::cli::ConfigData data;
        st = cli.config().Export(call_context().get(), export_request(select(true, {}, {})), &data);
        ASSERT_TRUE(st.ok()) << st.error_message();
        halven::cli::ImportRequest req;
        req.set_data(data.data());
        google::protobuf::Empty empty;
        // The import carries the same ids, so it replaces both records in place; the count stays
        // 2, and the comparison below shows nothing changed.
        st = cli.config().Import(call_context().get(), req, &empty);
        ASSERT_TRUE(st.ok()) << st.error_message();
    } else {
        // The message must name the record's field, "conn.client_cert.info." followed by not_after
        // or not_before.
        EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
        EXPECT_THAT(st.error_message(), HasSubstr(std::string("the record's conn.client_cert.info.") +
                                                  (p.not_after ? "not_after" : "not_before")));
    }
    std::vector<Record> now = all();
    ASSERT_EQ(now.size(), expected.size()) << "the process goes on, and a refused record is not stored";
    for (size_t i = 0; i < now.size(); ++i) EXPECT_TRUE(same(now[i], expected[i])) << now[i].DebugString();
    // A further upsert works, so the process is still serving after a refusal.
    upsert(make_record("after"));
    EXPECT_EQ(all().size(), expected.size() + 1);
}

// "NanosBelowZero" and "NanosOfAWholeSecond" keep the seconds in range, so they are refused for
// the nanos alone. "ASecondBeforeTheFirst" is refused even with the largest nanos. The last two
// cases carry the extreme values of each type.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliConfigCertificateTime,
    ::testing::Values(CertificateTime{"TheLastTimeThereIs", true, 253402300799, 999999999, true},
                      CertificateTime{"TheFirstTimeThereIs", false, -62135596800, 0, true},
                      CertificateTime{"ASecondPastTheLast", false, 253402300800, 0, false},
                      CertificateTime{"ASecondBeforeTheFirst", true, -62135596801, 999999999, false},
                      CertificateTime{"NanosBelowZero", true, 0, -1, false},
                      CertificateTime{"NanosOfAWholeSecond", false, 0, 1000000000, false},
                      CertificateTime{"TheLargestSeconds", true, INT64_MAX, 0, false},
                      CertificateTime{"TheSmallestSecondsAndNanos", false, INT64_MIN, INT32_MIN, false}),
    [](const auto& info) { return std::string(info.param.name); });

// routes.json lives in the config folder. It is written after the process has started, so
// FetchRoutes reads it at the time of the call.
class CliConfigRoutes : public CliConfig {
protected:
    void write_routes(const std::string& text) { write_file(cli.config_folder() / "routes.json", text); }
    grpc::Status fetch(const std::string& url, halven::cli::FetchRoutesResponse& out) {
        halven::cli::FetchRoutesRequest req;
        req.set_server_url(url);
        return cli.config().FetchRoutes(call_context().get(), req, &out);
    }
};

// Routes are keyed by gateway URL. The camel-case keys connectCommand and logoUrl come back as
// connect_command and logo_url. A route without connectCommand leaves that field unset. A gateway
// with an empty list answers OK with no routes, and an unknown gateway answers NOT_FOUND.
TEST_F(CliConfigRoutes, FetchRoutesAnswersTheRoutesOfTheGatewayFromTheRoutesFile) {
    write_routes(R"({
    "https://gw.example": [
      {"id": "r1", "name": "db", "type": "tcp", "from": "tcp+https://db.example:5432",
       "description": "Postgres", "connectCommand": "psql", "logoUrl": "https://x/logo.png"},
      {"id": "r2", "name": "dns", "type": "udp", "from": "udp+https://dns.example:53"}
    ],
    "https://other.example": []
  })");
    halven::cli::FetchRoutesResponse out;
    ASSERT_TRUE(fetch("https://gw.example/", out).ok()) << "a trailing slash names the same gateway";
    ASSERT_EQ(out.routes_size(), 2);
    EXPECT_EQ(out.routes(0).id(), "r1");
    EXPECT_EQ(out.routes(0).from(), "tcp+https://db.example:5432");
    EXPECT_EQ(out.routes(0).connect_command(), "psql");
    EXPECT_EQ(out.routes(0).logo_url(), "https://x/logo.png");
    EXPECT_FALSE(out.routes(1).has_connect_command());
    EXPECT_EQ(out.routes(1).type(), "udp");

    ASSERT_TRUE(fetch("https://other.example", out).ok());
    EXPECT_EQ(out.routes_size(), 0);
    EXPECT_EQ(fetch("https://unknown.example", out).error_code(), grpc::StatusCode::NOT_FOUND);
}

// A routes file edited in another encoding: its stray bytes reach the answer as U+FFFD, since a
// message string must be UTF-8, and the rest of the file still counts.
TEST_F(CliConfigRoutes, FetchRoutesAnswersBytesThatAreNotUtf8AsReplacementCharacters) {
    // The name holds a byte that is not valid UTF-8, and the description holds a valid two-byte
    // sequence that must pass through unchanged.
    write_routes("{\"http://gw\": [{\"id\": \"r1\", \"name\": \"B\xfcro\", \"description\": \"caf\xc3\xa9\"}]}");
    halven::cli::FetchRoutesResponse out;
    grpc::Status st = fetch("http://gw", out);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(out.routes_size(), 1);
    // The one stray byte becomes one replacement character, and the letters around it are kept.
    EXPECT_EQ(out.routes(0).name(), "B\xEF\xBF\xBDro");
    EXPECT_EQ(out.routes(0).description(), "caf\xc3\xa9");
}

// A missing file is not an error of its own: every gateway is simply unknown.
TEST_F(CliConfigRoutes, FetchRoutesWithoutARoutesFileKnowsNoGateway) {
    halven::cli::FetchRoutesResponse out;
    EXPECT_EQ(fetch("https://gw.example", out).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(CliConfigRoutes, FetchRoutesReportsADamagedRoutesFile) {
    // The damaged files are: cut short, a gateway mapped to an object instead of a list, a route
    // with a key it does not know, and a value nested 70000 deep. Failure output shows only the
    // first 80 characters of each file.
    for (const std::string& text : {std::string("{"), std::string(R"({"https://gw.example": {"id": "r1"}})"),
                                    std::string(R"({"https://gw.example": [{"id": "r1", "port": 5}]})"),
                                    R"({"https://gw.example": [{"id": "r1", "name": )" + nested(70000) + "}]}"}) {
        write_routes(text);
        halven::cli::FetchRoutesResponse out;
        grpc::Status st = fetch("https://gw.example", out);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << text.substr(0, 80);
        EXPECT_THAT(st.error_message(), HasSubstr("routes.json")) << text.substr(0, 80);
    }
}

// Opening a FIFO for reading blocks until a writer opens it. Had the process opened it, the call
// would have run into its 10-second deadline instead of answering FAILED_PRECONDITION.
TEST_F(CliConfigRoutes, FetchRoutesRefusesARoutesFileThatIsAFifoWithoutWaitingForAWriter) {
    std::filesystem::path file = cli.config_folder() / "routes.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    halven::cli::FetchRoutesResponse out;
    grpc::Status st = fetch("https://gw.example", out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
    EXPECT_THAT(st.error_message(), HasSubstr(file.string() + " is a FIFO, not a regular file"));
    EXPECT_THAT(st.error_message(), HasSubstr("move it out of the way or remove it"));
}

// A FIFO put in place of records.json while halven-cli runs: the next call reads the folder anew
// and must refuse it, not wait for a writer with the store locked.
TEST_F(CliConfig, AFifoSwappedInForTheRecordsFileIsRefusedWithoutHangingAndTheStoreRecoversFromIt) {
    // One record is stored first, so that records.json exists and can be set aside.
    upsert(make_record("a"));
    std::filesystem::path file = cli.records_file();
    std::filesystem::path kept = cli.config_folder() / "kept.json";
    // The real file is set aside to be put back after the FIFO.
    std::filesystem::rename(file, kept);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    halven::cli::Records records;
    grpc::Status st = cli.config().List(call_context().get(), select(true, {}, {}), &records);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
    EXPECT_THAT(st.error_message(), HasSubstr(file.string() + " is a FIFO, not a regular file"));
    halven::cli::ListenerStatusResponse status;
    // Listener.GetStatus reads the same store, so it must refuse the FIFO too.
    st = cli.listener().GetStatus(call_context().get(), select(true, {}, {}), &status);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();

    // Once the real file is back, List works again, which shows that no lock was left held.
    std::filesystem::remove(file);
    std::filesystem::rename(kept, file);
    EXPECT_THAT(names(select(true, {}, {})), ElementsAre("a"));
}

// A file that group or others may write is refused with a chmod hint, and no routes are answered.
TEST_F(CliConfigRoutes, FetchRoutesRefusesARoutesFileOthersMayWriteOrThatIsALink) {
    std::filesystem::path file = cli.config_folder() / "routes.json";
    write_routes(R"({"https://gw.example": [{"id": "r1", "name": "db", "type": "tcp", "from": "tcp+https://db:1"}]})");
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    halven::cli::FetchRoutesResponse out;
    grpc::Status st = fetch("https://gw.example", out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(st.error_message(), HasSubstr(file.string() + " is writable by group or others"));
    EXPECT_THAT(st.error_message(), HasSubstr("run chmod go-w " + file.string()));
    EXPECT_EQ(out.routes_size(), 0);

    // The target is made 0600, so the only thing wrong with the file is that it is a symbolic
    // link.
    std::filesystem::rename(file, cli.config_folder() / "elsewhere.json");
    ASSERT_EQ(::chmod((cli.config_folder() / "elsewhere.json").c_str(), 0600), 0);
    std::filesystem::create_symlink(cli.config_folder() / "elsewhere.json", file);
    st = fetch("https://gw.example", out);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_THAT(st.error_message(), HasSubstr(file.string() + " is a symbolic link"));
}

}  // namespace
}  // namespace halven::api_process::test
