#!/usr/bin/env bash
# Runs the halven-cli benchmark built by bench/run (out/bench/cli/cli_bench) against
# out/bin/halven-cli; its last line is
# "cli ratio upsert_10000=<10,000 upserts into 10,000 records / 10,000 GetTags calls>
#  streams_1000_cpu=<CPU seconds of halven-cli in 10 idle seconds with 1,000 open streams>
#  delete_10000=<1,000 single-record Deletes in a store of 10,000 / the same in a store of 100>"
# (targets: at most 3.0, 0.1 and 2.0).
# HALVEN_BENCH_UPSERTS=<n> times n upserts in place of 10,000 (the ratio is per call).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x "$root/out/bench/cli/cli_bench" ] || [ ! -x "$root/out/bin/halven-cli" ]; then
  cmake -S "$root" -B "$root/out" -G Ninja -DHALVEN_WERROR=ON >/dev/null
  cmake --build "$root/out" --target cli_bench halven-cli >/dev/null
fi
exec "$root/out/bench/cli/cli_bench" "$root/out/bin/halven-cli" "$@"
