#include "cli/export_document.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "cli/json_limits.hpp"

namespace halven::api_process {
using halven::cli::Record;
using nlohmann::json;

namespace {
constexpr int kFormat = 2;
constexpr int kIndent = 2;
// A record stands two levels deep in the document: in the "records" list of the top object.
constexpr size_t kRecordIndent = 2 * kIndent;
// The times that JSON's date form writes: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;
constexpr int32_t kLastNano = 999999999;

// A Timestamp that JSON's date form cannot write: where it sits (the path of its field) and its
// value. Protobuf's printer refuses such a time, naming only the field, and logs a warning.
struct BadTime {
    std::string path;
    int64_t seconds = 0;
    int32_t nanos = 0;
};

std::optional<BadTime> find_bad_time(const google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Descriptor* type = message.GetDescriptor();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    if (type == google::protobuf::Timestamp::descriptor()) {
        int64_t seconds = reflection->GetInt64(message, type->FindFieldByNumber(1));
        int32_t nanos = reflection->GetInt32(message, type->FindFieldByNumber(2));
        if (seconds >= kFirstSecond && seconds <= kLastSecond && nanos >= 0 && nanos <= kLastNano) return std::nullopt;
        return BadTime{"", seconds, nanos};
    }
    // The path is made only for a time that is found, so that a good record costs no text.
    auto within = [](std::string at, BadTime bad) {
        bad.path = bad.path.empty() ? std::move(at) : at + "." + bad.path;
        return bad;
    };
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->is_repeated()) {
            for (int n = 0; n < reflection->FieldSize(message, field); ++n) {
                if (auto bad = find_bad_time(reflection->GetRepeatedMessage(message, field, n)))
                    return within(field->name() + "[" + std::to_string(n) + "]", std::move(*bad));
            }
        } else if (reflection->HasField(message, field)) {
            if (auto bad = find_bad_time(reflection->GetMessage(message, field)))
                return within(field->name(), std::move(*bad));
        }
    }
    return std::nullopt;
}

// The record in its protobuf JSON form, or why it cannot be written so: what follows "the
// record's" in a message.
halven::Expected<json, std::string> record_json(Record r, bool remove_tags) {
    if (std::optional<BadTime> bad = find_bad_time(r)) {
        return halven::Unexpected(bad->path + " (" + std::to_string(bad->seconds) + " seconds, " +
                                  std::to_string(bad->nanos) +
                                  " nanoseconds) is not a time from 0001-01-01T00:00:00Z to "
                                  "9999-12-31T23:59:59.999999999Z with nanoseconds from 0 to 999999999, the times "
                                  "that records.json and an export can hold");
    }
    if (remove_tags) r.clear_tags();
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string text;
    if (auto printed = google::protobuf::util::MessageToJsonString(r, &text, options); !printed.ok())
        return halven::Unexpected("JSON form cannot be written: " + std::string(printed.message()));
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return halven::Unexpected(std::string("JSON form does not read back"));
    return parsed;
}

std::string document(json list) {
    json doc = {{"format", kFormat}, {"records", std::move(list)}};
    return doc.dump(kIndent) + "\n";
}

// What the record printed as `record` adds to the document.
size_t share(const json& record) {
    std::string text = record.dump(kIndent);
    size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // Each of its lines is indented by its depth in the list, and ",\n" parts it from the next
    // record (the last one has "\n" alone, which the frame of the document makes up for).
    return text.size() + lines * kRecordIndent + 2;
}

}  // namespace

halven::Expected<std::string, std::string> write_export_document(const std::vector<Record>& records, bool remove_tags) {
    json list = json::array();
    for (const Record& r : records) {
        halven::Expected<json, std::string> printed = record_json(r, remove_tags);
        if (!printed) {
            return halven::Unexpected("record " + quoted_id(r.id()) + " cannot be exported: its " + printed.error() +
                                      "; change it or delete it");
        }
        list.push_back(std::move(printed).value());
    }
    return document(std::move(list));
}

halven::Expected<size_t, std::string> exported_size(const Record& record) {
    HALVEN_TRY(printed, record_json(record, false));
    return share(printed);
}

size_t export_document_size(size_t count, size_t records_bytes) {
    static const size_t empty = document(json::array()).size();
    static const size_t frame = document(json::array({json::object()})).size() - share(json::object());
    return count == 0 ? empty : frame + records_bytes;
}

std::string quoted_id(const std::string& id) {
    constexpr size_t kShown = 100;
    if (id.size() <= kShown) return "\"" + id + "\"";
    // Cut where a character begins, so that the text stays UTF-8.
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xc0) == 0x80) --cut;
    return "\"" + id.substr(0, cut) + "...\" (" + std::to_string(id.size()) + " bytes)";
}

halven::Expected<std::vector<Record>, std::string> read_export_document(const std::string& data) {
    HALVEN_CHECK(check_json_depth(data));
    json doc = json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return halven::Unexpected(std::string("the data is not a JSON document"));
    if (!doc.is_object()) return halven::Unexpected(std::string("the data is not a JSON object"));
    auto format = doc.find("format");
    if (format == doc.end() || !format->is_number_integer() || format->get<long long>() != kFormat) {
        return halven::Unexpected(std::string("the data is not an export of format 2"));
    }
    auto records = doc.find("records");
    if (records == doc.end() || !records->is_array())
        return halven::Unexpected(std::string("the data has no \"records\" list"));
    std::vector<Record> parsed;
    google::protobuf::util::JsonParseOptions options;
    for (size_t i = 0; i < records->size(); ++i) {
        const json& item = (*records)[i];
        std::string where = "record " + std::to_string(i);
        if (!item.is_object()) return halven::Unexpected(where + " is not a JSON object");
        Record r;
        auto st = google::protobuf::util::JsonStringToMessage(item.dump(), &r, options);
        if (!st.ok()) return halven::Unexpected(where + ": " + std::string(st.message()));
        parsed.push_back(std::move(r));
    }
    return parsed;
}

}  // namespace halven::api_process
