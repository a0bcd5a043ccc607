// The store's log lines, dropped: a run feeds it thousands of records a second that it warns
// about, and its lines would bury what the fuzzer itself reports on standard error.
#include "cli/log.hpp"

namespace halven::api_process {

void log_info(std::string_view) {}
void log_warning(std::string_view) {}
void log_error(std::string_view) {}

}  // namespace halven::api_process
