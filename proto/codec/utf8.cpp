#include "proto/codec/utf8.hpp"

#include <cstring>

namespace halven::cli::detail {

bool is_valid_utf8(const std::uint8_t* p, std::size_t size) {
    const std::uint8_t* end = p + size;
    while (p < end) {
        // Texts on the wire are mostly ASCII: take eight bytes at a time while none has the high bit.
        if (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t need;
        std::uint8_t low = 0x80;  // bounds of the second byte, which rule out overlong forms,
        std::uint8_t high = 0xbf;  // surrogates and code points above U+10FFFF
        if (lead >= 0xc2 && lead <= 0xdf) {
            need = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            need = 2;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            need = 3;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= need) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= need; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

}  // namespace halven::cli::detail
