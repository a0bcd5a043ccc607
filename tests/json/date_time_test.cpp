// Date-time text of timestamps: the RFC 3339 reader and timestamp_to_text.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "proto/json/json.hpp"

namespace halven::cli {
namespace {

// One expected writer result: the seconds and nanos of a Timestamp and the text they must produce.
struct WriteCase {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
};

// The writer normalises nanos into seconds first. {0, -1500000000} is -1.5 s, so seconds -2 and
// nanos 500000000, giving 23:59:58.500. {10, -2000000000} is exactly 8 s with no fraction. The
// fraction takes the shortest of 3, 6 or 9 digits that holds nanos exactly: 500000000 gives .500,
// 123456000 gives .123456, 250000 gives .000250, and 1 needs all nine.
TEST(JsonTimestampText, WritesNormalisedUtcTextWithSignedYearsAndThreeFractionLengths) {
    // Years 0 to 9999 are written as four bare digits. Later years carry a +, and earlier ones a -
    // with at least four digits.
    const WriteCase cases[] = {
        {1709287200, 0, "2024-03-01T10:00:00Z"},
        {1709287200, 500000000, "2024-03-01T10:00:00.500Z"},
        {1709287200, 250000, "2024-03-01T10:00:00.000250Z"},
        {1709287200, 1, "2024-03-01T10:00:00.000000001Z"},
        {1709287200, 123456000, "2024-03-01T10:00:00.123456Z"},
        {1709287200, 999999999, "2024-03-01T10:00:00.999999999Z"},
        {0, 0, "1970-01-01T00:00:00Z"},
        {0, -1, "1969-12-31T23:59:59.999999999Z"},
        {0, 1500000000, "1970-01-01T00:00:01.500Z"},
        {0, -1500000000, "1969-12-31T23:59:58.500Z"},
        {10, -2000000000, "1970-01-01T00:00:08Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {951782400, 0, "2000-02-29T00:00:00Z"},
        {253402300799, 0, "9999-12-31T23:59:59Z"},
        {253402300800, 0, "+10000-01-01T00:00:00Z"},
        {-62167219200, 0, "0000-01-01T00:00:00Z"},
        {-62167219201, 0, "-0001-12-31T23:59:59Z"},
        {-62198755200, 0, "-0001-01-01T00:00:00Z"},
        // Year -1 is no leap year (0 and -4 are): one day before its first day lies in year -2.
        {-62198841600, 0, "-0002-12-31T00:00:00Z"},
        {-62230291200, 0, "-0002-01-01T00:00:00Z"},
        {-377736739200, 0, "-10000-01-01T00:00:00Z"},
        // The ends of the calendar range.
        {8210266876799, 999999999, "+262142-12-31T23:59:59.999999999Z"},
        {-8334601228800, 0, "-262143-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + ", " + std::to_string(c.nanos));
        auto text = timestamp_to_text({c.seconds, c.nanos});
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.text);
    }
}

// Both calendar ends fail whether they are given directly or reached by normalising. At the int64
// extremes, carrying seconds ({kMax, 1500000000}) or borrowing one ({kMin, -1}) would overflow,
// and these report the same error as out-of-range dates.
TEST(JsonTimestampText, FailsOutsideTheCalendarRangeAndWhereNormalisingWouldOverflow) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const Timestamp cases[] = {
        {8210266876800, 0},           // one second past the last one
        {8210266876799, 1000000000},  // the same, reached by normalising
        {-8334601228801, 0},          // one second before the first one
        {-8334601228800, -1},         // the same, reached by borrowing from seconds
        {kMax, 0},
        {kMin, 0},
        {kMax, 1500000000},
        {kMin, -1},
        {kMin, -1500000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + ", " + std::to_string(c.nanos));
        auto text = timestamp_to_text(c);
        ASSERT_FALSE(text) << *text;
        // Every failure carries the same fixed message, whichever bound was crossed.
        EXPECT_EQ(text.error(), "invalid or out-of-range datetime");
    }
}

// One text the reader must accept, with the UTC instant it stands for.
struct ReadCase {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
};

// Offsets are subtracted to reach UTC. 2024-03-01T00:00:00+23:59 is local midnight, 36000 s before
// 10:00, and its 86340 s offset moves the instant earlier still. The separator and zone letters
// are case-insensitive, a space may replace T, and UTC may stand for Z.
TEST(JsonTimestampReader, ReadsRfc3339TextAsTheInstantInUtc) {
    const ReadCase cases[] = {
        {"2024-03-01T12:00:00+02:00", 1709287200, 0},
        {"2024-03-01 10:00:00Z", 1709287200, 0},
        {"2024-03-01t10:00:00z", 1709287200, 0},
        {"2024-03-01T10:00:00UTC", 1709287200, 0},
        {"2024-03-01T10:00:00uTc", 1709287200, 0},
        {"2024-03-01T09:30:00-00:30", 1709287200, 0},
        {"2024-03-01T00:00:00+23:59", 1709287200 - 36000 - 86340, 0},
        {"2024-03-01T10:00:00.5Z", 1709287200, 500000000},
        {"2024-03-01T10:00:00.000250Z", 1709287200, 250000},
        {"2024-03-01T10:00:00.000000001Z", 1709287200, 1},
        // Digits past nanoseconds are dropped, not rounded.
        {"2024-03-01T10:00:00.1234567899Z", 1709287200, 123456789},
        {"1969-12-31T23:59:59.999999999Z", -1, 999999999},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        // A leap second counts as the first second of the next minute.
        {"2016-12-31T23:59:60Z", 1483228800, 0},
        {"0000-01-01T00:00:00Z", -62167219200, 0},
        {"-0001-01-01T00:00:00Z", -62198755200, 0},
        {"+10000-01-01T00:00:00Z", 253402300800, 0},
        {"+2024-03-01T10:00:00Z", 1709287200, 0},
        {"+262142-12-31T23:59:59.999999999Z", 8210266876799, 999999999},
        {"-262143-01-01T00:00:00Z", -8334601228800, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ts = timestamp_from_text(c.text);
        // On failure, the name of the error kind explains the row.
        ASSERT_TRUE(ts) << parse_error_kind_name(ts.error());
        EXPECT_EQ(ts->seconds, c.seconds);
        EXPECT_EQ(ts->nanos, c.nanos);
    }
}

// A text the reader must refuse, with the kind of error it must give.
struct RefuseCase {
    const char* text;
    ParseErrorKind kind;
};

// The kind tells where the text fails. Text that ends before a required part is TooShort, and
// anything after the zone is TooLong. A wrong character or digit count is Invalid, a field beyond
// its bounds is OutOfRange, and a day that does not exist in that month and year is Impossible. A
// dot then Z is Invalid, but a dot at the end is TooShort; a second of 60 is read, 61 is out of
// range.
TEST(JsonTimestampReader, NamesWhyATextIsNoDateTime) {
    using K = ParseErrorKind;
    // An unsigned year has exactly four digits and a signed one at least four, so 20240 and +123
    // are Invalid. A year of any length past the range, even one too long for int64, is
    // OutOfRange.
    const RefuseCase cases[] = {
        {"yesterday", K::Invalid},
        {"", K::TooShort},
        {"2024", K::TooShort},
        {"2024-03-01", K::TooShort},
        {"2024-03-01T10:00", K::TooShort},
        {"2024-03-01T10:00:00", K::TooShort},
        {"2024-03-01T10:00:00.", K::TooShort},
        {"2024-03-01T10:00:00+02", K::TooShort},
        {"2024-03-01T10:00:00U", K::TooShort},
        {"2024-03-01T10:00:00Zjunk", K::TooLong},
        {"2024-03-01T10:00:00+02:00 ", K::TooLong},
        {"2024-03-01T10:00:00UTCZ", K::TooLong},
        {"2024-3-01T10:00:00Z", K::Invalid},
        {"2024/03/01T10:00:00Z", K::Invalid},
        {"2024-03-01X10:00:00Z", K::Invalid},
        {"2024-03-01T10:00:00.Z", K::Invalid},
        {"2024-03-01T10:00:00+0200", K::Invalid},
        {"2024-03-01T10:00:00UTX", K::Invalid},
        {"2024-03-01T10:00:00A", K::Invalid},
        {"20240-03-01T10:00:00Z", K::Invalid},
        {"+123-01-01T00:00:00Z", K::Invalid},
        {"2024-13-01T10:00:00Z", K::OutOfRange},
        {"2024-00-01T10:00:00Z", K::OutOfRange},
        {"2024-03-00T10:00:00Z", K::OutOfRange},
        {"2024-03-32T10:00:00Z", K::OutOfRange},
        {"2024-03-01T24:00:00Z", K::OutOfRange},
        {"2024-03-01T10:60:00Z", K::OutOfRange},
        {"2024-03-01T10:00:61Z", K::OutOfRange},
        {"2024-03-01T10:00:00+24:00", K::OutOfRange},
        {"2024-03-01T10:00:00+02:60", K::OutOfRange},
        {"+262143-01-01T00:00:00Z", K::OutOfRange},
        {"-262144-12-31T23:59:59Z", K::OutOfRange},
        {"+99999999999999999999999-01-01T00:00:00Z", K::OutOfRange},
        // Within the year range, but the offset moves the instant past the calendar's end.
        {"+262142-12-31T23:59:59-00:01", K::OutOfRange},
        {"2023-02-29T00:00:00Z", K::Impossible},
        {"1900-02-29T00:00:00Z", K::Impossible},
        {"2024-04-31T00:00:00Z", K::Impossible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ts = timestamp_from_text(c.text);
        // The streamed ts->seconds is evaluated only when the assertion fails, that is when the
        // reader accepted the text, and shows what it made of it.
        ASSERT_FALSE(ts) << ts->seconds;
        EXPECT_EQ(parse_error_kind_name(ts.error()), parse_error_kind_name(c.kind));
    }
}

// Round trip: each value, including both calendar ends and every fraction length, is written and
// read back to the very same seconds and nanos.
TEST(JsonTimestampReader, ReadsBackEveryTextItWrites) {
    const Timestamp cases[] = {
        {0, 0},
        {-1, 999999999},
        {1709287200, 500000000},
        {1709287200, 250000},
        {253402300800, 1},
        {-62198755200, 0},
        {8210266876799, 999999999},
        {-8334601228800, 0},
    };
    for (const auto& ts : cases) {
        auto text = timestamp_to_text(ts);
        ASSERT_TRUE(text);
        auto back = timestamp_from_text(*text);
        ASSERT_TRUE(back) << *text;
        EXPECT_EQ(*back, ts) << *text;
    }
}

// timestamp_from_json wraps the reader. A string that fails is echoed in the error with its reader
// kind, with a newline shown as \n. Any other JSON type is named in an invalid-type error.
TEST(JsonTimestampReader, RefusesWithTheTextItselfAndTheKindInOneLine) {
    using nlohmann::json;
    struct Case {
        json value;
        const char* error;
    };
    const Case cases[] = {
        {"yesterday", "Failed to parse yesterday as datetime: ParseError(Invalid)"},
        {"2024-03-01T10:00:00", "Failed to parse 2024-03-01T10:00:00 as datetime: ParseError(TooShort)"},
        {"2024-03-01T10:00:00Z\n", "Failed to parse 2024-03-01T10:00:00Z\\n as datetime: ParseError(TooLong)"},
        {1709287200, "invalid type: integer `1709287200`, expected Timestamp in RFC3339 format"},
        {json::object(), "invalid type: map, expected Timestamp in RFC3339 format"},
        {nullptr, "invalid type: null, expected Timestamp in RFC3339 format"},
    };
    for (const auto& c : cases) {
        auto ts = timestamp_from_json(c.value);
        ASSERT_FALSE(ts) << c.value.dump();
        EXPECT_EQ(ts.error(), c.error);
    }
    // A valid string gives the same instant as the text reader does.
    auto ok = timestamp_from_json("2024-03-01T12:00:00+02:00");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (Timestamp{1709287200, 0}));
}

}  // namespace
}  // namespace halven::cli
