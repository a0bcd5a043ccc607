/*
 * Checks JSON text for nesting deeper than kMaxJsonDepth in one linear pass, tracking only whether
 * it is inside a string and whether a backslash came just before, so a recursing parser is never
 * handed text that nests too deep.
 */
#include "cli/json_limits.hpp"

namespace halven::api_process {

halven::Expected<void, std::string> check_json_depth(std::string_view text) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash consumes the next character, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // The 33rd unclosed opener fails at once, whatever follows it.
                if (++depth > kMaxJsonDepth) {
                    return halven::Unexpected("the data nests deeper than " + std::to_string(kMaxJsonDepth) +
                                              " levels");
                }
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's to report; they never make the nesting deeper.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return {};
}

}  // namespace halven::api_process
