#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "halven_cli.pb.h"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// The export file (format 2): a JSON document
//   {"format": 2, "records": [<record in its protobuf JSON form>, ...]}
// that `read_export_document` takes back.
std::string write_export_document(const std::vector<halven::cli::Record>& records, bool remove_tags);

// The size of what write_export_document writes, from what each record adds to it, so that the
// size of the export of everything can be kept as a running sum: `count` records that add
// `records_bytes` in all, each as exported_size() measures it.
size_t exported_size(const halven::cli::Record& record);
size_t export_document_size(size_t count, size_t records_bytes);

// Reads an export document: its records, or what is wrong with it.
halven::Expected<std::vector<halven::cli::Record>, std::string> read_export_document(const std::string& data);

}  // namespace halven::api_process
