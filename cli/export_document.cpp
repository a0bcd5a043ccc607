#include "cli/export_document.hpp"

#include <algorithm>
#include <cstdlib>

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

json record_json(Record r, bool remove_tags) {
    if (remove_tags) r.clear_tags();
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string text;
    // Printing a well-formed message cannot fail; a failure would leave the record out silently,
    // so it is made loud instead.
    if (!google::protobuf::util::MessageToJsonString(r, &text, options).ok()) std::abort();
    return json::parse(text);
}

}  // namespace

std::string write_export_document(const std::vector<Record>& records, bool remove_tags) {
    json list = json::array();
    for (const Record& r : records) list.push_back(record_json(r, remove_tags));
    json doc = {{"format", kFormat}, {"records", std::move(list)}};
    return doc.dump(kIndent) + "\n";
}

size_t exported_size(const Record& record) {
    std::string text = record_json(record, false).dump(kIndent);
    size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // Each of its lines is indented by its depth in the list, and ",\n" parts it from the next
    // record (the last one has "\n" alone, which the frame of the document makes up for).
    return text.size() + lines * kRecordIndent + 2;
}

size_t export_document_size(size_t count, size_t records_bytes) {
    static const size_t empty = write_export_document({}, false).size();
    static const size_t frame = write_export_document({Record()}, false).size() - exported_size(Record());
    return count == 0 ? empty : frame + records_bytes;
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
