// How refusal texts describe a JSON value, and the escaping that keeps them on one line.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "proto/json/json.hpp"
#include "proto/json/text_escape.hpp"

namespace halven::cli {
namespace detail {

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    std::array<char, 16> buf{};
    // The 16-byte buffer fits the longest possible result for a 32-bit unsigned: 3 characters of
    // prefix, 8 hex digits, the closing brace and the terminator. snprintf returns the length
    // without the terminator, so only the escape itself is appended.
    int n = std::snprintf(buf.data(), buf.size(), "\\u{%x}", code);
    out.append(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

// Processes one byte at a time. The switch's `continue` skips the checks below it; `break` in
// `default` falls through to them. For example, with EscapeQuotes::Yes the text `a"b` followed by
// a newline comes out as `a\"b\n`.
void append_escaped(std::string& out, std::string_view text, EscapeQuotes quotes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char makes bytes from 0x80 up compare as 128..255 instead of as
        // negative values.
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            case '"':
            case '\\':
                // With EscapeQuotes::No, a quote or backslash is copied unchanged.
                if (quotes == EscapeQuotes::Yes) out += '\\';
                out += static_cast<char>(c);
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_unicode_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the second block of control characters, as two UTF-8 bytes.
            append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // Any other byte is copied unchanged, including UTF-8 lead and continuation bytes, so
            // multibyte characters outside the control block pass through intact.
            out += static_cast<char>(c);
        }
    }
}

}  // namespace detail

namespace {

// The shortest digits that read back as the same double, written positionally (no exponent); a
// whole number keeps a point and a zero so that it cannot be taken for an integer (2.0, not 2).
std::string float_text(double x) {
    // NaN and the infinities have no digit form, so they are named instead.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::array<char, 64> buf{};
    // Scientific format without a precision yields the shortest digits that round-trip. For
    // example, 1234.5 gives "1.2345e+03" and 0.00012 gives "1.2e-04".
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
    // "-d.ddde+XX": split into sign, significant digits and the exponent of the first digit.
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    std::string text;
    if (sci.front() == '-') {
        text += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    // Drops the point from the mantissa, so "1.2345" becomes "12345" and "0" stays "0".
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a leading minus but not a plus, so the plus is removed first; "-04" then
    // reads as -4.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const auto count = static_cast<int>(digits.size());
    // A negative exponent puts the digits after "0." and -exponent-1 zeros. For example, 1.2e-04
    // gives "0." + "000" + "12" = "0.00012".
    if (exponent < 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
    } else if (exponent >= count - 1) {
        text += digits;
        text.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
        text += ".0";
    } else {
        text += std::string_view(digits).substr(0, static_cast<std::size_t>(exponent) + 1);
        text += '.';
        text += std::string_view(digits).substr(static_cast<std::size_t>(exponent) + 1);
    }
    return text;
}

}  // namespace

// Builds the phrase that refusal texts use for a value. Scalars get a type word and the value in
// backticks, for example integer `-3` or floating point `2.0`. Strings are double-quoted and
// escaped. Containers get only a type word.
std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Type::number_unsigned:
            // Unsigned integers are read as uint64, so values above the int64 maximum print
            // correctly instead of wrapping.
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Type::number_float:
            return "floating point `" + float_text(value.get<double>()) + "`";
        case Type::string: {
            std::string out = "string \"";
            // Quotes are escaped because the text sits inside double quotes. A tab in the value
            // shows as `\t`, which keeps the description on one line.
            detail::append_escaped(out, value.get_ref<const std::string&>(), detail::EscapeQuotes::Yes);
            out += '"';
            return out;
        }
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        case Type::binary:
            return "byte array";
        case Type::discarded:
            return "discarded value";
    }
    // This is reached only if type() returns a value outside the enumerators handled above.
    return "unknown value";
}

}  // namespace halven::cli
