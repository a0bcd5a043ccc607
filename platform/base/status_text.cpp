/*
 * Builds the one-line text of a status: the code's fixed description, then the message quoted and
 * escaped, then the underlying source when there is one. quote_message walks the message one UTF-8
 * step at a time with utf8_step, escaping quotes, backslashes and control characters and copying
 * every other well-formed character unchanged. code_description picks a table entry by the code's
 * numeric value.
 */
#include "platform/base/status_text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/base/utf8.hpp"

namespace halven {

namespace {

// Entry n describes the code whose numeric value is n, so the order must follow StatusCode; entry
// 2 doubles as the fallback.
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

void append_hex_escape(std::string& out, std::uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

std::string_view code_description(StatusCode code) {
    const auto n = static_cast<std::int32_t>(code);
    // A value outside the table, such as 17 or -1, gets entry 2 instead of reading past the array.
    if (n < 0 || n >= static_cast<std::int32_t>(kDescriptions.size())) return kDescriptions[2];
    return kDescriptions[static_cast<std::size_t>(n)];
}

std::string quote_message(std::string_view message) {
    std::string out;
    // The reserve covers only the two quotes; escapes grow the string past it.
    out.reserve(message.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < message.size()) {
        const Utf8Step step = utf8_step(message, i);
        if (!step.well_formed) {
            // Not UTF-8: shown as the replacement character, one per broken byte.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const std::uint32_t cp = step.code_point;
        const std::size_t len = step.length;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                    append_hex_escape(out, cp);
                else
                    out.append(message.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string status_text(const Status& status) {
    std::string out = "code: '";
    out += code_description(status.code);
    out += '\'';
    // An empty message is left out, and the source is appended as it is, neither quoted nor
    // escaped.
    if (!status.message.empty()) {
        out += ", message: ";
        out += quote_message(status.message);
    }
    if (status.source) {
        out += ", source: ";
        out += *status.source;
    }
    return out;
}

}  // namespace halven
