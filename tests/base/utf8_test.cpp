#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halven {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOfEveryLength) {
    for (const std::string text :
         {"", "plain ascii, longer than eight bytes", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",
          "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "abcdefgh\xC3\xA9ijklmnop"}) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
}

TEST(Utf8Test, RejectsOverlongFormsSurrogatesAndValuesPastTheLast) {
    for (const std::string text :
         {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28",
          "abcdefgh\xC0\xAFijklmnop", "abcdefghijklmno\xE2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
    }
}

TEST(Utf8Test, DecodesOneSequenceWithItsCodePoint) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80";
    std::uint32_t cp = 0;
    EXPECT_EQ(utf8_sequence(text, 0, cp), 1u);
    EXPECT_EQ(cp, U'a');
    EXPECT_EQ(utf8_sequence(text, 1, cp), 2u);
    EXPECT_EQ(cp, 0xE9u);
    EXPECT_EQ(utf8_sequence(text, 3, cp), 3u);
    EXPECT_EQ(cp, 0x20ACu);
    EXPECT_EQ(utf8_sequence(text, 6, cp), 4u);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(utf8_sequence(text, 10, cp), 0u);  // a surrogate
    EXPECT_EQ(utf8_sequence(text, 2, cp), 0u);   // a continuation byte
}

}  // namespace
}  // namespace halven
