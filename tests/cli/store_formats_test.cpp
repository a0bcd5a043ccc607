// The store's own readers of what lies on disk or arrives in an import: the journal's framing
// and the nesting scan that runs before any JSON parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/journal.hpp"
#include "cli/json_limits.hpp"

namespace halven::api_process {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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
    data += encode_journal_entry('R', "");
    JournalEntries entries = decode_journal_entries(data, kJournalHeaderSize);
    EXPECT_THAT(read_back(entries), ElementsAre(std::pair<char, std::string>('P', std::string("a\0b", 3)),
                                                std::pair<char, std::string>('R', "")));
    EXPECT_EQ(entries.end, data.size());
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
TEST(JournalFraming, ALastEntryCutAnywhereIsDroppedAndTheOnesBeforeAreKept) {
    std::string first = encode_journal_entry('P', "first");
    std::string last = encode_journal_entry('P', "the last change");
    for (size_t cut = 0; cut < last.size(); ++cut) {
        std::string data = first + last.substr(0, cut);
        JournalEntries entries = decode_journal_entries(data, 0);
        ASSERT_EQ(entries.entries.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(entries.end, first.size()) << "cut at " << cut;
    }
}

TEST(JournalFraming, AGarbledOrZeroedEntryEndsTheJournal) {
    std::string first = encode_journal_entry('P', "first");
    std::string second = encode_journal_entry('R', "second");
    std::string third = encode_journal_entry('P', "third");
    for (size_t at = 0; at < second.size(); ++at) {
        std::string garbled = second;
        garbled[at] = static_cast<char>(garbled[at] ^ 0x40);
        JournalEntries entries = decode_journal_entries(first + garbled + third, 0);
        ASSERT_EQ(entries.entries.size(), 1u) << "byte " << at;
        EXPECT_EQ(entries.end, first.size());
    }
    JournalEntries zeros = decode_journal_entries(first + std::string(4096, '\0'), 0);
    EXPECT_EQ(zeros.entries.size(), 1u);
    EXPECT_EQ(zeros.end, first.size());
    // A length past any change's size is never waited for.
    std::string huge = "\xff\xff\xff\xff" + std::string(8, '\0');
    EXPECT_THAT(decode_journal_entries(huge, 0).entries, IsEmpty());
    EXPECT_EQ(decode_journal_entries(first, first.size() + 5).end, first.size() + 5)
        << "an offset past the end reads nothing";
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
