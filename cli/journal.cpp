#include "cli/journal.hpp"

namespace halven::api_process {

namespace {

constexpr std::string_view kMagic = "HALVEN-CLI-JOURNAL-1\n";
static_assert(kMagic.size() + 16 == kJournalHeaderSize);
constexpr size_t kEntryPrefix = 4 + 8;

void put_le(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_le(std::string_view in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + static_cast<size_t>(i)])) << (8 * i);
    }
    return v;
}

}  // namespace

uint64_t fingerprint(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : data) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string encode_journal_header(const JournalHeader& header) {
    std::string out(kMagic);
    put_le(out, header.snapshot_size, 8);
    put_le(out, header.snapshot_fingerprint, 8);
    return out;
}

std::optional<JournalHeader> decode_journal_header(std::string_view data) {
    if (data.size() < kJournalHeaderSize || data.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    return JournalHeader{get_le(data, kMagic.size(), 8), get_le(data, kMagic.size() + 8, 8)};
}

std::string encode_journal_entry(char kind, std::string_view payload) {
    std::string body;
    body.reserve(1 + payload.size());
    body.push_back(kind);
    body.append(payload);
    std::string out;
    out.reserve(kEntryPrefix + body.size());
    put_le(out, body.size(), 4);
    put_le(out, fingerprint(body), 8);
    out += body;
    return out;
}

JournalEntries decode_journal_entries(std::string_view data, size_t offset) {
    JournalEntries result;
    result.end = offset;
    size_t at = offset;
    while (at <= data.size() && data.size() - at >= kEntryPrefix) {
        uint64_t length = get_le(data, at, 4);
        uint64_t sum = get_le(data, at + 4, 8);
        // A zero length is a tail of zeros, which a crash can leave where the size grew but the
        // data did not arrive.
        if (length == 0 || length > kMaxJournalEntry || data.size() - at - kEntryPrefix < length) break;
        std::string_view body = data.substr(at + kEntryPrefix, length);
        if (fingerprint(body) != sum) break;
        result.entries.push_back({body[0], body.substr(1)});
        at += kEntryPrefix + length;
        result.end = at;
    }
    return result;
}

}  // namespace halven::api_process
