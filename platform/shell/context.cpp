/*
 * Parses the two text forms the compiled-in configuration carries: semantic versions and absolute
 * URLs. Each parser returns the filled struct or an error naming the whole input, refusing rather
 * than guessing, with two local helpers checking a numeric part and a dotted identifier list.
 */
#include "platform/shell/context.hpp"

#include <charconv>

namespace halven::shell {
namespace {

// Accepts only decimal digits that fill the part: "0" passes, but "01", "" and "1a" fail, and a
// value past the 64-bit range fails through from_chars' out-of-range error. `whole` is used only
// for the message.
halven::Expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    if (part.empty() || (part.size() > 1 && part[0] == '0')) {
        return halven::Unexpected("invalid version " + std::string(whole));
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) {
        return halven::Unexpected("invalid version " + std::string(whole));
    }
    return value;
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) return false;
    std::size_t start = 0;
    // Walks the dot-separated parts; a leading, trailing or doubled dot yields an empty part and
    // fails, so "rc.1" passes and "rc..1" does not.
    while (start <= text.size()) {
        auto dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

halven::Expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // Build metadata is split off first at the first '+', then pre-release at the first '-' of
    // what remains. Trace "2.0.0-rc.1+build.5": metadata "build.5", pre-release "rc.1", core
    // "2.0.0".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build_metadata = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build_metadata)) return halven::Unexpected("invalid version " + std::string(text));
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre_release)) return halven::Unexpected("invalid version " + std::string(text));
        core = core.substr(0, dash);
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) {
        return halven::Unexpected("invalid version " + std::string(text));
    }
    HALVEN_TRY(major, parse_number(core.substr(0, first), text));
    HALVEN_TRY(minor, parse_number(core.substr(first + 1, second - first - 1), text));
    HALVEN_TRY(patch, parse_number(core.substr(second + 1), text));
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return v;
}

halven::Expected<Url, std::string> Url::parse(std::string_view text) {
    Url url;
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return halven::Unexpected("invalid URL " + std::string(text));
    url.scheme = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(colon + 1);
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
            return halven::Unexpected("invalid URL " + std::string(text));
        }
        url.port = port;
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return halven::Unexpected("invalid URL " + std::string(text));
    url.host = std::string(authority);
    return url;
}

}  // namespace halven::shell
