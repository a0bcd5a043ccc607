// Texts from outside on their way into a message: always valid UTF-8, nothing else changed.
#include <gtest/gtest.h>

#include "cli/utf8.hpp"

namespace halven::api_process {
namespace {

// The name becomes the test suffix through the lambda at the end of the instantiation. `in` and
// `out` are std::string, so the length-given literals keep their embedded NUL bytes.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

class ValidUtf8 : public ::testing::TestWithParam<Case> {};

// Compares the whole output, so an extra, missing or moved byte fails as surely as a wrong
// replacement.
TEST_P(ValidUtf8, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
    EXPECT_EQ(valid_utf8(GetParam().in), GetParam().out);
}

// Expected outputs splice this macro between literals by adjacent string concatenation. The number
// of FFFD uses is how many replacements that input must produce, for example two for the
// lone-continuation case.
#define FFFD "\xEF\xBF\xBD"
// The Ascii, control-byte and every-length cases must come back unchanged, which pins that only
// ill-formed input is touched. ValidAfterInvalidIsKept checks that the valid sequence after a bad
// byte survives and is not swallowed with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidUtf8,
    ::testing::Values(Case{"Empty", "", ""}, Case{"Ascii", "Connection refused", "Connection refused"},
                      Case{"ControlBytesAndNulAreCharacters", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
                      Case{"EveryLengthOfCharacter", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
                           "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
                      Case{"BytesThatNeverStartACharacter", "403 \xff\xfe bad", "403 " FFFD FFFD " bad"},
                      Case{"LoneContinuationBytes", "\x80\xBF", FFFD FFFD},
                      Case{"TruncatedAtTheEnd", "ok \xE2\x82", "ok " FFFD},
                      Case{"TruncatedBeforeAscii", "\xF0\x9F\x98x", FFFD "x"},
                      Case{"OverlongForms", "\xC0\x80 \xC1\xBF \xE0\x80\x80",
                           FFFD FFFD " " FFFD FFFD " " FFFD FFFD FFFD},
                      Case{"Surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                      Case{"PastTheLastCodePoint", "\xF4\x90\x80\x80 \xF5\x80", FFFD FFFD FFFD FFFD " " FFFD FFFD},
                      Case{"ValidAfterInvalidIsKept", "\xE2(\xC3\xA9", FFFD "(\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FFFD

}  // namespace
}  // namespace halven::api_process
