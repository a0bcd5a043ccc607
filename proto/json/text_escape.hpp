// Escaping used inside refusal texts, which must stay on one line.
#pragma once

#include <string>
#include <string_view>

namespace halven::cli::detail {

enum class EscapeQuotes : bool { No, Yes };

// Appends `text` with its control characters escaped (\n, \t, \r, \0, else \u{hex}); with
// EscapeQuotes::Yes also a double quote and a backslash get a backslash in front.
void append_escaped(std::string& out, std::string_view text, EscapeQuotes quotes);

}  // namespace halven::cli::detail
