#pragma once

#include <string_view>

namespace halven::api_process {

// One line on standard error per call. The application logs every standard-error line of this
// process, so a line is written whole, under a lock, and never carries colour codes.
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

}  // namespace halven::api_process
