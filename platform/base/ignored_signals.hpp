// The signals that our programs ignore: a write to a closed pipe (SIGPIPE) or past the file size
// limit (SIGXFSZ) must fail with its error, not end the program. The programs that we start
// begin with their defaults all the same.
#pragma once

#include <spawn.h>

namespace halven {

// Ignores them in this process; called first thing in main().
void ignore_write_signals();

// Makes a child spawned with `attr` start with their default dispositions.
void default_write_signals(posix_spawnattr_t& attr);

}  // namespace halven
