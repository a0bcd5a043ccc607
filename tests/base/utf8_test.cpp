/*
 * Checks the UTF-8 helpers: is_valid_utf8 accepts or rejects whole texts, utf8_step decodes one
 * character at an offset or tells how many bytes a broken sequence covers, and to_valid_utf8 (for
 * a string and for a byte pointer with a length) swaps each broken sequence for one replacement
 * character. The step lengths of the broken cases match the number of replacement characters that
 * the conversion cases expect, as the overlong and surrogate cases show.
 */
#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halven {
namespace {

// Covers texts of one to four bytes per character at range edges, the empty text, and a character
// sitting between ASCII runs of eight or more bytes.
TEST(Utf8Test, AcceptsWellFormedTextOfEveryLength) {
    for (const std::string text :
         {"", "plain ascii, longer than eight bytes", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",
          "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "abcdefgh\xC3\xA9ijklmnop"}) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
}

// A byte cut off by the end of the text, whether alone or after a long ASCII run, must make the
// whole text invalid.
TEST(Utf8Test, RejectsOverlongFormsSurrogatesAndValuesPastTheLast) {
    for (const std::string text :
         {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28",
          "abcdefgh\xC0\xAFijklmnop", "abcdefghijklmno\xE2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
    }
}

// Each offset is the previous one plus its length: 0 + 1 = 1, 1 + 2 = 3, 3 + 3 = 6, covering all
// ten bytes.
TEST(Utf8Test, StepsOverOneCharacterWithItsCodePoint) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    struct Expected {
        std::size_t at;
        std::size_t length;
        std::uint32_t code_point;
    };
    for (const auto& e :
         {Expected{0, 1, U'a'}, Expected{1, 2, 0xE9}, Expected{3, 3, 0x20AC}, Expected{6, 4, 0x1F600}}) {
        const Utf8Step step = utf8_step(text, e.at);
        EXPECT_TRUE(step.well_formed) << e.at;
        EXPECT_EQ(step.length, e.length) << e.at;
        EXPECT_EQ(step.code_point, e.code_point) << e.at;
    }
}

// `length` is how many bytes a single replacement covers: a prefix that could still begin a valid
// character counts whole (two bytes before 'x'), while a byte that no valid character can follow
// there counts alone.
TEST(Utf8Test, StepsOverTheMaximalIllFormedSubpart) {
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t length;
    };
    for (const auto& c : {
             Case{"\xE2\x82x", 0, 2},         // cut short before an ASCII byte
             Case{"ok \xF0\x9F\x98", 3, 3},   // cut short by the end of the text
             Case{"\xC0", 0, 1},              // never starts a character
             Case{"\xC0\x80", 0, 1},          // an overlong form: its lead byte alone
             Case{"\xED\xA0", 0, 1},          // a surrogate is shut out at its second byte
             Case{"\xE0\x80\x80", 0, 1},      // overlong three-byte form
             Case{"\xF4\x90\x80\x80", 0, 1},  // past U+10FFFF
             Case{"\xF5\x80", 0, 1},          // a lead byte past the last plane
             Case{"a\xC3\xA9", 2, 1},         // a continuation byte on its own
             Case{"\xF0\x9F\x98\x41", 0, 3},  // three of four, then something else
         }) {
        const Utf8Step step = utf8_step(c.text, c.at);
        EXPECT_FALSE(step.well_formed) << testing::PrintToString(c.text);
        EXPECT_EQ(step.length, c.length) << testing::PrintToString(c.text);
    }
}

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

class ToValidUtf8 : public ::testing::TestWithParam<Case> {};

// Both overloads must give the same text for every case.
TEST_P(ToValidUtf8, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
    const Case& c = GetParam();
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(to_valid_utf8(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()), c.out);
}

// The three-byte UTF-8 encoding of the replacement character U+FFFD, pasted into the expected
// strings.
#define FFFD "\xEF\xBF\xBD"
// Each case name becomes the test's name. Broken bytes are replaced one subpart at a time:
// "\xE0\x80\x80" gives three replacement characters because its lead byte already refuses the
// second byte, while the cut-short "\xF0\x9F\x98" before 'x' gives one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToValidUtf8,
    ::testing::Values(Case{"Empty", "", ""}, Case{"Ascii", "Connection refused", "Connection refused"},
                      Case{"LineWithItsNewline", "plain\n", "plain\n"},
                      Case{"ControlBytesAndNulAreCharacters", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
                      Case{"NulInsideALineIsKept", std::string("nul \0 kept\n", 11), std::string("nul \0 kept\n", 11)},
                      Case{"TwoByteCharacter", "\xC3\xA9", "\xC3\xA9"},
                      Case{"EveryLengthOfCharacter", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
                           "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
                      Case{"BytesThatNeverStartACharacter", "403 \xff\xfe bad", "403 " FFFD FFFD " bad"},
                      Case{"NeverStartingBytesBetweenLetters",
                           "a\xff\xfe"
                           "b",
                           "a" FFFD FFFD "b"},
                      Case{"LoneLeadByte", "\xc3", FFFD}, Case{"LoneContinuationBytes", "\x80\xBF", FFFD FFFD},
                      Case{"TruncatedAtTheEnd", "ok \xE2\x82", "ok " FFFD},
                      Case{"TruncatedBeforeAscii", "\xF0\x9F\x98x", FFFD "x"},
                      Case{"OverlongForms", "\xC0\x80 \xC1\xBF \xE0\x80\x80",
                           FFFD FFFD " " FFFD FFFD " " FFFD FFFD FFFD},
                      Case{"Surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                      Case{"PastTheLastCodePoint", "\xF4\x90\x80\x80 \xF5\x80", FFFD FFFD FFFD FFFD " " FFFD FFFD},
                      Case{"ValidAfterInvalidIsKept", "\xE2(\xC3\xA9", FFFD "(\xC3\xA9"},
                      Case{"LongAsciiRunAroundABrokenByte", "abcdefghijklmnop\xFFqrstuvwxyz012345",
                           "abcdefghijklmnop" FFFD "qrstuvwxyz012345"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FFFD

}  // namespace
}  // namespace halven
