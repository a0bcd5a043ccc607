// RFC 3339 date-time text for timestamps: reading the page's (and our own) text, writing ours.
//
// Dates are in the proleptic Gregorian calendar. The calendar range is the years -262143 to
// 262142; the reader refuses instants outside it so that whatever it accepts can be written back.
#include <array>
#include <cstdio>

#include "proto/json/json.hpp"
#include "proto/json/text_escape.hpp"

namespace halven::cli {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 of a civil date (after H. Hinnant's chrono-compatible algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day falls at its end: January and February
    // belong to the previous year.
    y -= m <= 2 ? 1 : 0;
    // Floor division for negative years. Example: y = -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March. Example: 1 March is 0, and 1 January (month index 10)
    // is (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    // Day within the 400-year era, in the range 0..146096. The /4 and /100 terms add the Gregorian
    // leap days.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves the zero point so that 1970-01-01 maps to 0, as the static_assert below
    // checks.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    // Floor division again, so that negative day counts fall into the earlier era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days within the era before dividing by 365, giving the year of the era in
    // 0..399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March. Values 10 and 11 are January and February, which is why the
    // year is bumped by 1 on return.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), m, d};
}

// The first second of kMinYear and the last second of kMaxYear, inclusive bounds for both reader
// and writer.
constexpr std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// Also correct for negative years: C++ remainders of multiples are 0 whatever the sign. Year 0
// counts as a leap year.
constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Precondition: m is in 1..12, or days is indexed out of range. The reader checks month first.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the text; every step reports why the text does not fit.
class Scanner {
public:
    // Holds a view, not a copy, so the text must outlive the Scanner.
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // Precondition: !at_end(); every caller checks that first.
    char peek() const { return text_[pos_]; }
    void skip() { ++pos_; }

    // Exactly `count` digits.
    halven::Expected<unsigned, ParseErrorKind> digits(unsigned count) {
        // count is at most 4 here, so value stays at or below 9999.
        unsigned value = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (at_end()) return halven::Unexpected(ParseErrorKind::TooShort);
            if (!is_digit(peek())) return halven::Unexpected(ParseErrorKind::Invalid);
            value = value * 10 + static_cast<unsigned>(peek() - '0');
            skip();
        }
        return value;
    }

    // One character out of `accepted` (compared without case when `fold` is set).
    halven::Expected<char, ParseErrorKind> one_of(std::string_view accepted, bool fold = false) {
        if (at_end()) return halven::Unexpected(ParseErrorKind::TooShort);
        // With fold set, the lowercased character is returned. Example: "Z" comes back as 'z',
        // which is why the zone checks compare against lowercase.
        char c = fold ? lower(peek()) : peek();
        if (accepted.find(c) == std::string_view::npos) {
            return halven::Unexpected(ParseErrorKind::Invalid);
        }
        skip();
        return c;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string_view parse_error_kind_name(ParseErrorKind kind) {
    switch (kind) {
        case ParseErrorKind::OutOfRange:
            return "OutOfRange";
        case ParseErrorKind::Impossible:
            return "Impossible";
        case ParseErrorKind::NotEnough:
            return "NotEnough";
        case ParseErrorKind::Invalid:
            return "Invalid";
        case ParseErrorKind::TooShort:
            return "TooShort";
        case ParseErrorKind::TooLong:
            return "TooLong";
        case ParseErrorKind::BadFormat:
            return "BadFormat";
    }
    // Reached only for a value outside the listed enumerators.
    return "Invalid";
}

halven::Expected<Timestamp, ParseErrorKind> timestamp_from_text(std::string_view text) {
    Scanner in(text);

    // Year: four digits, or a sign and at least four digits (how years outside 0..9999 are written).
    std::int64_t year = 0;
    if (!in.at_end() && (in.peek() == '+' || in.peek() == '-')) {
        const bool negative = in.peek() == '-';
        in.skip();
        unsigned count = 0;
        bool too_big = false;
        while (!in.at_end() && is_digit(in.peek())) {
            year = year * 10 + (in.peek() - '0');
            // The value is clamped so that a long run of digits cannot overflow; it is at most
            // 2621420 before each multiply. Example: "+999999999999-…" is clamped, flagged, and
            // then refused as OutOfRange.
            if (year > 10 * kMaxYear) {  // keeps the value small; any such year is out of range
                too_big = true;
                year = 10 * kMaxYear;
            }
            ++count;
            in.skip();
        }
        if (count < 4) {
            // Example: "+123-01-01…" has only three digits before '-', so it is Invalid; "+123"
            // alone is TooShort.
            return halven::Unexpected(in.at_end() ? ParseErrorKind::TooShort : ParseErrorKind::Invalid);
        }
        if (negative) year = -year;
        if (too_big || year < kMinYear || year > kMaxYear) {
            return halven::Unexpected(ParseErrorKind::OutOfRange);
        }
    } else {
        HALVEN_TRY(y, in.digits(4));
        year = y;
    }
    HALVEN_TRY(dash1, in.one_of("-"));
    HALVEN_TRY(month, in.digits(2));
    HALVEN_TRY(dash2, in.one_of("-"));
    HALVEN_TRY(day, in.digits(2));
    HALVEN_TRY(separator, in.one_of("Tt "));
    HALVEN_TRY(hour, in.digits(2));
    HALVEN_TRY(colon1, in.one_of(":"));
    HALVEN_TRY(minute, in.digits(2));
    HALVEN_TRY(colon2, in.one_of(":"));
    HALVEN_TRY(second, in.digits(2));

    // Fraction: any number of digits; those past nanoseconds are dropped.
    std::int64_t nanos = 0;
    if (!in.at_end() && in.peek() == '.') {
        in.skip();
        if (in.at_end()) return halven::Unexpected(ParseErrorKind::TooShort);
        if (!is_digit(in.peek())) return halven::Unexpected(ParseErrorKind::Invalid);
        // Each digit divides scale by ten. After nine digits scale is 1, so further digits are
        // consumed but not added. Example: ".5" gives 500000000, and ".1234567891" gives
        // 123456789.
        std::int64_t scale = kNanosPerSecond;
        while (!in.at_end() && is_digit(in.peek())) {
            if (scale > 1) {
                scale /= 10;
                nanos += (in.peek() - '0') * scale;
            }
            in.skip();
        }
    }

    // Offset: Z, UTC (any case) or a sign with hh:mm.
    std::int64_t offset_seconds = 0;
    HALVEN_TRY(zone, in.one_of("z+-u", /*fold=*/true));
    if (zone == 'u') {
        HALVEN_TRY(t, in.one_of("t", true));
        HALVEN_TRY(c, in.one_of("c", true));
    } else if (zone == '+' || zone == '-') {
        HALVEN_TRY(offset_hour, in.digits(2));
        HALVEN_TRY(colon3, in.one_of(":"));
        HALVEN_TRY(offset_minute, in.digits(2));
        // The offset's hours and minutes are bounded separately; the date fields are bounded only
        // after the whole text has been read.
        if (offset_hour > 23 || offset_minute > 59) {
            return halven::Unexpected(ParseErrorKind::OutOfRange);
        }
        offset_seconds = static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
        if (zone == '-') offset_seconds = -offset_seconds;
    }
    if (!in.at_end()) return halven::Unexpected(ParseErrorKind::TooLong);

    // A second of 60 (a leap second) is taken as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return halven::Unexpected(ParseErrorKind::OutOfRange);
    }
    // Catches 30 February, or 29 February in a year that is not a leap year.
    if (day > days_in_month(year, month)) return halven::Unexpected(ParseErrorKind::Impossible);

    // The offset is subtracted to reach UTC. Example: 01:00:00+01:00 is 00:00:00Z. A second of 60
    // simply adds into the next minute, so 23:59:60Z lands at 00:00:00 of the next day.
    const std::int64_t seconds =
        days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
    // Checked after the offset is applied. Example: -262143-01-01T00:00:00+01:00 falls one hour
    // before kMinSeconds and is refused.
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
        return halven::Unexpected(ParseErrorKind::OutOfRange);
    }
    // nanos stays below 10^9, which fits in int32.
    return Timestamp{seconds, static_cast<std::int32_t>(nanos)};
}

JsonResult<Timestamp> timestamp_from_json(const nlohmann::json& value) {
    if (!value.is_string()) {
        return halven::Unexpected("invalid type: " + describe_json_value(value) +
                                  ", expected Timestamp in RFC3339 format");
    }
    const auto& text = value.get_ref<const std::string&>();
    auto parsed = timestamp_from_text(text);
    if (parsed) return *parsed;
    // The text is quoted as it is, except that control characters are escaped so that the
    // refusal stays one line.
    std::string error = "Failed to parse ";
    detail::append_escaped(error, text, detail::EscapeQuotes::No);
    error += " as datetime: ParseError(";
    error += parse_error_kind_name(parsed.error());
    error += ')';
    return halven::Unexpected(std::move(error));
}

JsonResult<std::string> timestamp_to_text(const Timestamp& timestamp) {
    // Every failure gives the same message, whether from arithmetic overflow or from the range
    // check.
    const auto out_of_range = [] { return halven::Unexpected(std::string("invalid or out-of-range datetime")); };
    std::int64_t seconds = timestamp.seconds;
    std::int64_t nanos = timestamp.nanos;
    // Whole seconds held in nanos are moved into seconds. C++ % keeps the sign. Example: nanos =
    // -1500000000 gives seconds - 1 and nanos -500000000; the borrow below then gives seconds - 2
    // and nanos 500000000.
    if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) {
        if (__builtin_add_overflow(seconds, nanos / kNanosPerSecond, &seconds)) return out_of_range();
        nanos %= kNanosPerSecond;
    }
    if (nanos < 0) {
        if (__builtin_sub_overflow(seconds, 1, &seconds)) return out_of_range();
        nanos += kNanosPerSecond;
    }
    if (seconds < kMinSeconds || seconds > kMaxSeconds) return out_of_range();

    // Floor division by hand. Example: seconds = -1 gives days -1 and second_of_day 86399, which
    // is 1969-12-31T23:59:59.
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t second_of_day = seconds % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);

    std::array<char, 64> buf{};
    int n = 0;
    // Years 0..9999 take four plain digits. Others take a sign and at least four digits, the form
    // the reader accepts back. Example: -1 is "-0001" and 10000 is "+10000".
    if (date.year >= 0 && date.year <= 9999) {
        n = std::snprintf(buf.data(), buf.size(), "%04lld", static_cast<long long>(date.year));
    } else {
        n = std::snprintf(buf.data(), buf.size(), "%c%04lld", date.year < 0 ? '-' : '+',
                          static_cast<long long>(date.year < 0 ? -date.year : date.year));
    }
    std::string text(buf.data(), static_cast<std::size_t>(n));
    n = std::snprintf(buf.data(), buf.size(), "-%02u-%02uT%02lld:%02lld:%02lld", date.month, date.day,
                      static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                      static_cast<long long>(second_of_day % 60));
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (nanos != 0) {
        // The fraction uses the shortest of 3, 6 or 9 digits that is exact. Example: 500000000 is
        // ".500", 1000 is ".000001", and 1500 is ".000001500".
        if (nanos % 1'000'000 == 0) {
            n = std::snprintf(buf.data(), buf.size(), ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            n = std::snprintf(buf.data(), buf.size(), ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            n = std::snprintf(buf.data(), buf.size(), ".%09lld", static_cast<long long>(nanos));
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Output is always in UTC.
    text += 'Z';
    return text;
}

}  // namespace halven::cli
