#include "platform/base/utf8.hpp"

#include <cstring>

namespace halven {

Utf8Step utf8_step(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) return {1, b0, true};
    // The number of continuation bytes, and the range the first of them must lie in: that range
    // shuts out overlong forms, UTF-16 surrogates and code points past U+10FFFF, so a sequence
    // stops being a possible character at the first byte that cannot follow.
    std::size_t need = 0;
    std::uint32_t cp = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {1, 0, false};
    }
    std::size_t length = 1;
    while (length <= need && i + length < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i + length]);
        if (b < lo || b > hi) break;
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
        ++length;
    }
    if (length <= need) return {length, 0, false};
    return {length, cp, true};
}

bool is_valid_utf8(std::string_view text) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // Texts on the wire are mostly ASCII: take eight bytes at a time while none has the high bit.
        if (text.size() - i >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, data + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Utf8Step step = utf8_step(text, i);
        if (!step.well_formed) return false;
        i += step.length;
    }
    return true;
}

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = utf8_step(text, i);
        if (step.well_formed) {
            out.append(text.substr(i, step.length));
        } else {
            out.append(kReplacement);
        }
        i += step.length;
    }
    return out;
}

std::string to_valid_utf8(const std::uint8_t* data, std::size_t size) {
    return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace halven
