// Byte strings written as hexadecimal text in the tests: "00 00 00 00 02 08 01".
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halven::cli::testing {

// Reads two hex digits per byte in either case and skips spaces anywhere, so "0a0b", "0a 0b" and
// "0 a 0B" give the same two bytes. high holds the pending first digit, or -1 when there is none.
// Empty text gives no bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            throw std::invalid_argument("not a hex digit in test data");
        if (high < 0) {
            high = digit;
        } else {
            // The first digit is the upper half: "2f" gives 2 << 4 | 15 = 0x2f.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in test data");
    return bytes;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char buf[4];
    for (std::uint8_t b : bytes) {
        // Writes two lower-case digits per byte, separated by single spaces with none in front;
        // buf fits " ff" and its terminator.
        std::snprintf(buf, sizeof buf, text.empty() ? "%02x" : " %02x", b);
        text += buf;
    }
    return text;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A count of zero or less gives an empty vector.
inline std::vector<std::uint8_t> repeat(const std::vector<std::uint8_t>& part, int times) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A length-delimited field: the key bytes, the varint of the payload's length, the payload.
inline std::vector<std::uint8_t> delimited(std::string_view key_hex, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> field = hex(key_hex);
    std::uint64_t length = payload.size();
    // The length is written seven bits at a time, low bits first, with 0x80 on every byte but the
    // last. For example, 300 gives ac 02. The cast keeps the low eight bits.
    while (length >= 0x80) {
        field.push_back(static_cast<std::uint8_t>(length | 0x80));
        length >>= 7;
    }
    field.push_back(static_cast<std::uint8_t>(length));
    field.insert(field.end(), payload.begin(), payload.end());
    return field;
}

}  // namespace halven::cli::testing
