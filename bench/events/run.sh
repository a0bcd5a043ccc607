#!/usr/bin/env bash
# The application under a flood of status updates with a page listener that takes 2 ms an event:
# how much the application and its web process grow over 60 s, and whether every update reached
# the page. halven-cli's place beside a copy of halven-zezodov is taken by core_test_server,
# whose "flood" stream sends updates for as long as flow control lets it.
# Last line: events ratio growth=<MiB grown / 150 MiB> ...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${HALVEN_OUT:-$root/out}
cmake --build "$out" --target halven-zezodov core_test_server >/dev/null
[ -d "$root/ui/node_modules" ] || (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

beside=$(mktemp -d /tmp/halven-events-bench.XXXXXX)
trap 'rm -rf "$beside"' EXIT
# The application starts the halven-cli found beside its own executable (not beside a link).
cp "$out/bin/halven-zezodov" "$beside/halven-zezodov"
ln -s "$out/bin/core_test_server" "$beside/halven-cli"
HALVEN_ZEZODOV_BIN="$beside/halven-zezodov" SECONDS_OF_FLOOD=${SECONDS_OF_FLOOD:-60} node "$root/bench/events/flood-bench.mjs"
