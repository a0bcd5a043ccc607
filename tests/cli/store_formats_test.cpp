// The store's own readers of what lies on disk or arrives in an import: the journal's framing
// and the nesting scan that runs before any JSON parser; and the size of an export, which the
// store keeps as a running sum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/export_document.hpp"
#include "cli/journal.hpp"
#include "cli/json_limits.hpp"

namespace halven::api_process {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

}  // namespace

void PrintTo(JournalRest rest, std::ostream* out) {
    *out << (rest == JournalRest::Nothing ? "Nothing" : rest == JournalRest::Torn ? "Torn" : "Damaged");
}

namespace {

std::vector<std::pair<char, std::string>> read_back(const JournalEntries& entries) {
    std::vector<std::pair<char, std::string>> out;
    for (const JournalEntry& e : entries.entries) out.emplace_back(e.kind, std::string(e.payload));
    return out;
}

TEST(JournalFraming, HeaderAndEntriesReadBackAsWritten) {
    JournalHeader header{1234, 0xfeedfacecafebeefULL};
    std::string data = encode_journal_header(header);
    ASSERT_EQ(data.size(), kJournalHeaderSize);
    std::optional<JournalHeader> back = decode_journal_header(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->snapshot_size, 1234u);
    EXPECT_EQ(back->snapshot_fingerprint, 0xfeedfacecafebeefULL);

    data += encode_journal_entry('P', std::string("a\0b", 3));
    size_t second = data.size();
    data += encode_journal_entry('R', "");
    JournalEntries entries = decode_journal_entries(data, kJournalHeaderSize, "PR");
    EXPECT_THAT(read_back(entries), ElementsAre(std::pair<char, std::string>('P', std::string("a\0b", 3)),
                                                std::pair<char, std::string>('R', "")));
    EXPECT_EQ(entries.entries[0].offset, kJournalHeaderSize);
    EXPECT_EQ(entries.entries[1].offset, second);
    EXPECT_EQ(entries.end, data.size());
    EXPECT_EQ(entries.rest, JournalRest::Nothing);
}

TEST(JournalFraming, AHeaderOfAnotherFormatOrCutShortIsNoHeader) {
    std::string header = encode_journal_header({1, 2});
    EXPECT_FALSE(decode_journal_header(header.substr(0, header.size() - 1)));
    std::string other = header;
    other[0] = 'h';
    EXPECT_FALSE(decode_journal_header(other));
    EXPECT_FALSE(decode_journal_header(""));
}

// Whatever a crash leaves of the last entry, the entries before it are read and `end` points
// just past them, where the next entry is to be written.
TEST(JournalFraming, ALastEntryCutAnywhereIsTornAndTheOnesBeforeAreKept) {
    std::string first = encode_journal_entry('P', "first");
    std::string last = encode_journal_entry('P', "the last change");
    for (size_t cut = 1; cut < last.size(); ++cut) {
        std::string data = first + last.substr(0, cut);
        JournalEntries entries = decode_journal_entries(data, 0, "PR");
        ASSERT_EQ(entries.entries.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(entries.end, first.size()) << "cut at " << cut;
        EXPECT_EQ(entries.rest, JournalRest::Torn) << "cut at " << cut;
    }
}

// A power cut can leave the file grown past the data that arrived: the cut entry, then zeros.
TEST(JournalFraming, ALastEntryCutAnywhereThenZerosIsTornAndTheOnesBeforeAreKept) {
    std::string first = encode_journal_entry('P', "first");
    std::string last = encode_journal_entry('P', "the last change, long enough to span a cut");
    for (size_t cut = 1; cut < last.size(); ++cut) {
        for (size_t zeros : {size_t{1}, last.size() - cut, last.size(), size_t{4096}}) {
            std::string data = first + last.substr(0, cut) + std::string(zeros, '\0');
            JournalEntries entries = decode_journal_entries(data, 0, "PR");
            ASSERT_EQ(entries.entries.size(), 1u) << "cut at " << cut << ", " << zeros << " zeros";
            EXPECT_EQ(entries.end, first.size()) << "cut at " << cut << ", " << zeros << " zeros";
            EXPECT_EQ(entries.rest, JournalRest::Torn) << "cut at " << cut << ", " << zeros << " zeros";
        }
    }
}

// Until a torn tail is cut off for good, a power cut can leave the next entry, whole or in part,
// over the start of the older, longer torn one, and the older one's bytes after it. What is whole
// is kept; the rest is torn, as no whole entry follows it.
TEST(JournalFraming, AnEntryWrittenOverTheStartOfALongerTornOneKeepsWhatIsWholeAndTheRestIsTorn) {
    std::string first = encode_journal_entry('P', "first");
    std::string newer = encode_journal_entry('R', "the newer change");
    std::string older_body = "P";
    for (int i = 0; older_body.size() < 600; ++i) older_body += "older record " + std::to_string(i) + "; ";
    std::string older = encode_journal_entry('P', older_body.substr(1));
    for (size_t torn_at = newer.size() + 1; torn_at < older.size(); torn_at += 7) {
        std::string rest = older.substr(0, torn_at);
        for (size_t arrived = 1; arrived <= newer.size(); ++arrived) {
            std::string data = first + newer.substr(0, arrived) + rest.substr(arrived);
            JournalEntries entries = decode_journal_entries(data, 0, "PR");
            bool whole = arrived == newer.size();
            ASSERT_EQ(entries.entries.size(), whole ? 2u : 1u) << torn_at << " " << arrived;
            EXPECT_EQ(entries.end, first.size() + (whole ? newer.size() : 0)) << torn_at << " " << arrived;
            EXPECT_EQ(entries.rest, JournalRest::Torn) << "torn at " << torn_at << ", " << arrived << " arrived";
        }
    }
}

// A bad entry with whole entries after it is damage, whatever follows them: a torn tail, zeros, or
// the rest of an older entry.
TEST(JournalFraming, AChangedByteBeforeAWholeEntryIsDamageWhateverFollowsIt) {
    std::string first = encode_journal_entry('P', "first");
    std::string second = encode_journal_entry('R', "second");
    std::string third = encode_journal_entry('P', "third");
    std::string older = encode_journal_entry('P', std::string(300, 'o'));
    const std::vector<std::string> tails = {std::string(4096, '\0'), third.substr(0, third.size() - 3),
                                            older.substr(third.size(), 100)};
    for (size_t at = 0; at < second.size(); ++at) {
        std::string garbled = second;
        garbled[at] = static_cast<char>(garbled[at] ^ 0x01);
        for (size_t t = 0; t < tails.size(); ++t) {
            JournalEntries entries = decode_journal_entries(first + garbled + third + tails[t], 0, "PR");
            ASSERT_EQ(entries.entries.size(), 1u) << "byte " << at << ", tail " << t;
            EXPECT_EQ(entries.end, first.size());
            EXPECT_EQ(entries.rest, JournalRest::Damaged) << "byte " << at << ", tail " << t;
        }
    }
}

// A bad entry that reaches the end of the data may be a torn write; one with a whole entry after
// it is damage, whichever of its bytes changed.
TEST(JournalFraming, AChangedByteIsTornInTheLastEntryAndDamageInAnEarlierOne) {
    std::string first = encode_journal_entry('P', "first");
    std::string second = encode_journal_entry('R', "second");
    std::string third = encode_journal_entry('P', "third");
    for (size_t at = 0; at < second.size(); ++at) {
        for (unsigned char mask : {0x01, 0x40, 0xff}) {
            std::string garbled = second;
            garbled[at] = static_cast<char>(garbled[at] ^ mask);
            JournalEntries middle = decode_journal_entries(first + garbled + third, 0, "PR");
            ASSERT_EQ(middle.entries.size(), 1u) << "byte " << at;
            EXPECT_EQ(middle.end, first.size());
            EXPECT_EQ(middle.rest, JournalRest::Damaged) << "byte " << at << " ^ " << int(mask);

            // A changed length of the last entry is in the table below.
            if (at < 4) continue;
            JournalEntries last = decode_journal_entries(first + garbled, 0, "PR");
            ASSERT_EQ(last.entries.size(), 1u) << "byte " << at;
            EXPECT_EQ(last.rest, JournalRest::Torn) << "byte " << at << " ^ " << int(mask);
        }
    }
}

struct Tail {
    const char* name;
    std::string after;  // what follows one whole entry
    JournalRest rest;
};

class JournalTail : public ::testing::TestWithParam<Tail> {};

TEST_P(JournalTail, IsTornOnlyWhenNoWholeEntryFollowsTheBadOne) {
    std::string first = encode_journal_entry('P', "first");
    std::string data = first + GetParam().after;
    JournalEntries entries = decode_journal_entries(data, 0, "PR");
    EXPECT_THAT(read_back(entries), ElementsAre(std::pair<char, std::string>('P', "first")));
    EXPECT_EQ(entries.end, first.size());
    EXPECT_EQ(entries.rest, GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalTail,
    ::testing::Values(
        Tail{"Nothing", "", JournalRest::Nothing},
        Tail{"ZerosWhereTheSizeGrew", std::string(4096, '\0'), JournalRest::Torn},
        Tail{"LessThanALength", "\x07", JournalRest::Torn},
        Tail{"ALengthPastTheEnd", "\x20\0\0\0garbage, and no entry at all"s, JournalRest::Torn},
        Tail{"AZeroLengthWithAnEntryAfterIt", std::string(12, '\0') + encode_journal_entry('R', "later"),
             JournalRest::Damaged},
        Tail{"ALengthPastTheEndOverAnEntry", "\xff\xff\0\0"s + std::string(8, 'f') + encode_journal_entry('R', "later"),
             JournalRest::Damaged},
        // What follows a whole entry may be the rest of an older, longer torn entry that it was
        // written over, whose bytes read as any length: with no whole entry after them, they are torn.
        Tail{"ALengthPastAnyChange", "\xff\xff\xff\xff" + std::string(8, '\0'), JournalRest::Torn},
        Tail{"ALengthShortOfTheEnd", encode_journal_entry('R', "last").replace(0, 1, "\x04"), JournalRest::Torn},
        Tail{"ALengthPastAnyChangeOverAnEntry",
             "\xff\xff\xff\xff"s + std::string(8, 'f') + encode_journal_entry('R', "later"), JournalRest::Damaged},
        // Entries whose lengths frame them to the end but whose bytes changed: more than one
        // was written, so one at least was acknowledged.
        Tail{"TheLastTwoEntriesGarbled",
             encode_journal_entry('R', "second").replace(14, 1, "x") +
                 encode_journal_entry('P', "third").replace(15, 1, "x"),
             JournalRest::Damaged},
        Tail{"AGarbledEntryThenZerosFramedAsOne",
             encode_journal_entry('R', "second").replace(14, 1, "x") + "\x04\0\0\0"s + std::string(12, '\0'),
             JournalRest::Damaged},
        Tail{"AGarbledEntryThenOneCutShort",
             encode_journal_entry('R', "second").replace(14, 1, "x") + encode_journal_entry('P', "third").substr(0, 15),
             JournalRest::Torn},
        Tail{"ALengthShortOfAnEntry",
             encode_journal_entry('R', "last").replace(0, 1, "\x04") + encode_journal_entry('P', "later"),
             JournalRest::Damaged},
        // The search past a bad entry looks for the kinds of entry there are.
        Tail{"AnEntryOfAnotherKindAfterIt", std::string(12, '\0') + encode_journal_entry('X', "later"),
             JournalRest::Torn}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalFraming, AnOffsetAtOrPastTheEndReadsNothing) {
    std::string first = encode_journal_entry('P', "first");
    for (size_t offset : {first.size(), first.size() + 5}) {
        JournalEntries entries = decode_journal_entries(first, offset, "PR");
        EXPECT_THAT(entries.entries, IsEmpty());
        EXPECT_EQ(entries.end, offset);
        EXPECT_EQ(entries.rest, JournalRest::Nothing);
    }
}

// Whatever the records hold (texts that JSON escapes, bytes that become base64, nested messages
// that indent further, enums and timestamps that print as names and dates), the sum of what each
// adds is the size of the document.
TEST(ExportDocumentSize, IsTheSumOfWhatEachRecordAdds) {
    halven::cli::Record plain;
    plain.set_id("a");
    plain.mutable_conn()->set_remote_addr("db:5432");
    halven::cli::Record escaped = plain;
    escaped.add_tags("quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x7f caf\xc3\xa9");
    escaped.mutable_conn()->set_name("\xe2\x82\xac \xf0\x9f\x94\x92 </script>");
    halven::cli::Record deep = plain;
    auto* cert = deep.mutable_conn()->mutable_client_cert();
    cert->set_cert(std::string(1000, '\xff'));
    cert->set_key(std::string("\0\1\2", 3));
    cert->mutable_info()->mutable_not_after()->set_seconds(4102444800);
    cert->mutable_info()->mutable_not_after()->set_nanos(5);
    cert->mutable_info()->mutable_subject()->add_organization("org");
    cert->mutable_info()->mutable_key_usage()->set_client_auth(true);
    deep.mutable_conn()->set_protocol(halven::cli::UDP);
    deep.mutable_conn()->set_autostart(false);
    deep.mutable_conn()->set_ca_cert("ca");
    // The first and the last time that JSON writes.
    halven::cli::Record ends = plain;
    auto* info = ends.mutable_conn()->mutable_client_cert()->mutable_info();
    info->mutable_not_before()->set_seconds(-62135596800);
    info->mutable_not_after()->set_seconds(253402300799);
    info->mutable_not_after()->set_nanos(999999999);
    const std::vector<std::vector<halven::cli::Record>> sets = {
        {},      {halven::cli::Record()},
        {plain}, {escaped},
        {deep},  {plain, escaped, deep, plain, halven::cli::Record()},
        {ends},  {ends, plain}};
    for (const auto& records : sets) {
        size_t sum = 0;
        for (const halven::cli::Record& r : records) {
            halven::Expected<size_t, std::string> size = exported_size(r);
            ASSERT_TRUE(size) << size.error();
            sum += *size;
        }
        halven::Expected<std::string, std::string> document = write_export_document(records, false);
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(export_document_size(records.size(), sum), document->size()) << records.size() << " records";
    }
}

// JSON writes a Timestamp only as a date from 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z: a record with a time past them is not measured, nor written
// into an export, and either says which field of which record holds it. Nothing aborts.
TEST(ExportDocumentSize, ATimeJsonCannotWriteIsNamedAndNeitherMeasuredNorExported) {
    struct Time {
        int64_t seconds;
        int32_t nanos;
    };
    for (Time time : {Time{253402300800, 0}, Time{-62135596801, 999999999}, Time{0, -1}, Time{0, 1000000000},
                      Time{INT64_MAX, INT32_MAX}, Time{INT64_MIN, INT32_MIN}}) {
        for (bool after : {false, true}) {
            halven::cli::Record r;
            r.set_id("dated");
            auto* info = r.mutable_conn()->mutable_client_cert()->mutable_info();
            info->mutable_not_before()->set_seconds(1);  // a time that JSON writes, beside the other
            google::protobuf::Timestamp* t = after ? info->mutable_not_after() : info->mutable_not_before();
            t->set_seconds(time.seconds);
            t->set_nanos(time.nanos);
            std::string field = after ? "conn.client_cert.info.not_after (" : "conn.client_cert.info.not_before (";
            std::string value =
                std::to_string(time.seconds) + " seconds, " + std::to_string(time.nanos) + " nanoseconds";
            halven::Expected<size_t, std::string> size = exported_size(r);
            ASSERT_FALSE(size) << time.seconds << " " << time.nanos;
            EXPECT_THAT(size.error(), ::testing::StartsWith(field + value + ") is not a time from"));
            halven::cli::Record other;
            other.set_id("other");
            halven::Expected<std::string, std::string> document = write_export_document({other, r}, true);
            ASSERT_FALSE(document);
            EXPECT_THAT(document.error(), ::testing::StartsWith("record \"dated\" cannot be exported: its " + field));
        }
    }
}

// An id may take up to 64 KiB, more than a reply's status may carry: a message names a record by
// the first 100 bytes of its id, cut where a character begins.
TEST(ExportDocumentSize, ARecordThatCannotBeExportedIsNamedByAtMostAHundredBytesOfItsId) {
    const std::string e_acute = "\xc3\xa9";
    struct Id {
        std::string id;
        std::string named;
    };
    std::string hundred(100, 'i');
    std::string accents;
    for (int i = 0; i < 30000; ++i) accents += e_acute;
    for (const Id& c : {Id{hundred, "\"" + hundred + "\""}, Id{hundred + "j", "\"" + hundred + "...\" (101 bytes)"},
                        Id{accents, "\"" + accents.substr(0, 100) + "...\" (60000 bytes)"},
                        Id{"a" + accents, "\"a" + accents.substr(0, 98) + "...\" (60001 bytes)"}}) {
        halven::cli::Record r;
        r.set_id(c.id);
        r.mutable_conn()->mutable_client_cert()->mutable_info()->mutable_not_after()->set_nanos(-1);
        halven::Expected<std::string, std::string> document = write_export_document({r}, false);
        ASSERT_FALSE(document);
        EXPECT_THAT(document.error(), ::testing::StartsWith("record " + c.named + " cannot be exported: its "))
            << c.id.size();
        EXPECT_LT(document.error().size(), 400u);
    }
}

struct Depth {
    const char* name;
    std::string text;
    bool refused;
};

class JsonDepth : public ::testing::TestWithParam<Depth> {};

TEST_P(JsonDepth, IsRefusedPastThirtyTwoLevelsCountingOnlyBracketsOutsideStrings) {
    auto depth = check_json_depth(GetParam().text);
    if (GetParam().refused) {
        ASSERT_FALSE(depth);
        EXPECT_EQ(depth.error(), "the data nests deeper than 32 levels");
    } else {
        EXPECT_TRUE(depth) << depth.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDepth,
    ::testing::Values(Depth{"Empty", "", false},
                      Depth{"AtTheLimit", std::string(32, '[') + std::string(32, ']'), false},
                      Depth{"PastTheLimit", std::string(33, '['), true},
                      Depth{"ObjectsAndArraysMixed", std::string(17, '[') + std::string(16, '{'), true},
                      Depth{"OneDeepBranch", "[" + std::string(200, '[') + "]" + "]", true},
                      Depth{"SiblingsSideBySide",
                            [] {
                                std::string s = "[";
                                for (int i = 0; i < 100; ++i) s += "[[]],";
                                return s + "[]]";
                            }(),
                            false},
                      Depth{"BracketsInAString", "[\"" + std::string(100, '[') + "\"]", false},
                      Depth{"EscapedQuoteKeepsTheString", "[\"\\\"" + std::string(100, '{') + "\"]", false},
                      Depth{"EscapedBackslashEndsTheString", "[\"\\\\\"" + std::string(40, '[') + "]", true},
                      Depth{"ClosersFirstDoNotHide", std::string(50, ']') + std::string(33, '['), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halven::api_process
