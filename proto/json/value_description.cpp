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
    int n = std::snprintf(buf.data(), buf.size(), "\\u{%x}", code);
    out.append(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, EscapeQuotes quotes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            case '"':
            case '\\':
                if (quotes == EscapeQuotes::Yes) out += '\\';
                out += static_cast<char>(c);
                continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_unicode_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the second block of control characters, as two UTF-8 bytes.
            append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace detail

namespace {

// The shortest positional decimal text that reads back as the same double; a whole number keeps
// a point and a zero so that it cannot be mistaken for an integer.
std::string float_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // The longest fixed text of a double (the smallest subnormal) is under 330 characters.
    std::array<char, 400> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer
    std::string text(buf.data(), end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Type::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Type::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case Type::string: {
            std::string out = "string \"";
            detail::append_escaped(out, value.get_ref<const std::string&>(), detail::EscapeQuotes::Yes);
            out += '"';
            return out;
        }
        case Type::array: return "sequence";
        case Type::object: return "map";
        case Type::binary: return "byte array";
        case Type::discarded: return "discarded value";
    }
    return "unknown value";
}

}  // namespace halven::cli
