#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "halven_cli.pb.h"
#include "platform/base/expected.hpp"

namespace halven::api_process {

// The export file (format 2): a JSON document
//   {"format": 2, "records": [<record in its protobuf JSON form>, ...]}
// that `read_export_document` takes back. A record that JSON cannot hold (a certificate time
// outside the years 1 to 9999, stored before such records were refused) makes it fail, naming
// the record and the field.
halven::Expected<std::string, std::string> write_export_document(const std::vector<halven::cli::Record>& records,
                                                                 bool remove_tags);

// The size of what write_export_document writes, from what each record adds to it, so that the
// size of the export of everything can be kept as a running sum: `count` records that add
// `records_bytes` in all, each as exported_size() measures it. exported_size fails, naming the
// field, for a record that JSON cannot hold.
halven::Expected<size_t, std::string> exported_size(const halven::cli::Record& record);
size_t export_document_size(size_t count, size_t records_bytes);

// A record's id in quotes, as a message names it: its first 100 bytes when it is longer, since
// an id may take up to 64 KiB, far more than a reply's status may carry.
std::string quoted_id(const std::string& id);

// Reads an export document: its records, or what is wrong with it.
halven::Expected<std::vector<halven::cli::Record>, std::string> read_export_document(const std::string& data);

}  // namespace halven::api_process
