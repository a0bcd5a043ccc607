#pragma once

#include <string>
#include <vector>

#include "halven_cli.pb.h"

namespace halven::api_process {

// The export file (format 2): a JSON document
//   {"format": 2, "records": [<record in its protobuf JSON form>, ...]}
// that `read_export_document` takes back.
std::string write_export_document(const std::vector<halven::cli::Record>& records, bool remove_tags);

// Reads an export document. On success the records are in `out` and the result is empty;
// otherwise the result says what is wrong and `out` is left empty.
std::string read_export_document(const std::string& data, std::vector<halven::cli::Record>& out);

}  // namespace halven::api_process
