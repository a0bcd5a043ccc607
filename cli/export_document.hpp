#pragma once

#include <string>
#include <vector>

#include "halven_cli.pb.h"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// The export file (format 2): a JSON document
//   {"format": 2, "records": [<record in its protobuf JSON form>, ...]}
// that `read_export_document` takes back.
std::string write_export_document(const std::vector<halven::cli::Record>& records, bool remove_tags);

// Reads an export document: its records, or what is wrong with it.
halven::Expected<std::vector<halven::cli::Record>, std::string> read_export_document(const std::string& data);

}  // namespace halven::api_process
