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

namespace {

// How many body bytes the search past a bad entry may hash. A torn entry is at most one change
// (a few MiB at the very most), and the search mostly stops at the kind byte; the bound keeps a
// journal made to defeat it from stalling the start.
constexpr size_t kSearchBudget = 256u << 20;

// The body that the length field at `at` frames, when the field and the body fit in `data`.
std::optional<std::string_view> framed_body(std::string_view data, size_t at) {
    if (data.size() - at < kEntryPrefix) return std::nullopt;
    uint64_t length = get_le(data, at, 4);
    if (length == 0 || length > kMaxJournalEntry || data.size() - at - kEntryPrefix < length) return std::nullopt;
    return data.substr(at + kEntryPrefix, length);
}

bool fingerprint_matches(std::string_view data, size_t at, std::string_view body) {
    return fingerprint(body) == get_le(data, at + 4, 8);
}

// Whether a whole entry of one of `kinds` begins at `at`. When the budget runs out, the answer is
// yes: the journal is then reported as damaged rather than cut where it may not be torn.
bool whole_entry_at(std::string_view data, size_t at, std::string_view kinds, size_t& budget) {
    std::optional<std::string_view> body = framed_body(data, at);
    if (!body || kinds.find((*body)[0]) == std::string_view::npos) return false;
    if (body->size() > budget) {
        budget = 0;
        return true;
    }
    budget -= body->size();
    return fingerprint_matches(data, at, *body);
}

// Whether a whole entry begins anywhere past the bad one at `bad`: first where its length field
// says the next one is, then at every later byte.
bool whole_entry_after(std::string_view data, size_t bad, std::string_view kinds) {
    size_t budget = kSearchBudget;
    if (std::optional<std::string_view> body = framed_body(data, bad);
        body && whole_entry_at(data, bad + kEntryPrefix + body->size(), kinds, budget)) {
        return true;
    }
    for (size_t at = bad + 1; data.size() - at >= kEntryPrefix; ++at) {
        if (whole_entry_at(data, at, kinds, budget)) return true;
    }
    return false;
}

// Whether the length fields from the bad entry at `bad` on frame two or more entries, one after
// the other, that end exactly where the data ends: entries whose bytes, not lengths, changed
// (a damaged block over the last few), at least one of them acknowledged, as each is flushed
// before the next is written. What a crash leaves past a bad entry's end is zeros or the rest of
// an older entry, whose bytes would have to frame one another to the very end.
bool framed_to_the_end(std::string_view data, size_t bad) {
    size_t at = bad;
    int framed = 0;
    while (at < data.size()) {
        std::optional<std::string_view> body = framed_body(data, at);
        if (!body) return false;
        at += kEntryPrefix + body->size();
        ++framed;
    }
    return framed >= 2;
}

}  // namespace

JournalEntries decode_journal_entries(std::string_view data, size_t offset, std::string_view kinds) {
    JournalEntries result;
    result.end = offset;
    size_t at = offset;
    while (at < data.size()) {
        std::optional<std::string_view> body = framed_body(data, at);
        if (!body || !fingerprint_matches(data, at, *body)) break;
        result.entries.push_back({(*body)[0], body->substr(1), at});
        at += kEntryPrefix + body->size();
        result.end = at;
    }
    if (at >= data.size()) return result;
    // What a crash leaves has no shape to go by (an entry cut short, zeros where the size grew but
    // the data never arrived, or, when the next entry had been written over the start of an
    // older, longer torn one, the older one's rest, whose bytes read as any length): only entries
    // after it that a crash cannot leave tell damage.
    result.rest =
        whole_entry_after(data, at, kinds) || framed_to_the_end(data, at) ? JournalRest::Damaged : JournalRest::Torn;
    return result;
}

}  // namespace halven::api_process
