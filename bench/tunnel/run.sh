#!/usr/bin/env bash
# Starts a halven-cli of its own (private config folder, a free port), lets tunnel_bench carry
# bytes and connections through one of its listeners and directly, taking turns, and ends it by
# its pid. The ratio line (through the tunnel / direct) comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${HALVEN_OUT:-$root/out}
cmake --build "$out" --target halven-cli tunnel_bench >/dev/null

. "$root/bench/halven_cli.sh"
start_halven_cli "$out"
"$out/bin/tunnel_bench" "$port"
