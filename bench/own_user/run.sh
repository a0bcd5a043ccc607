#!/usr/bin/env bash
# Starts a halven-cli of its own (private config folder, a free port), lets own_user_bench time
# connections of this user (root) to its gRPC port with another user (65534) quiet, holding 200
# connections open, and flooding the port, taking turns, and ends it by its pid. Then it counts
# the lines that halven-cli logged for the refusals. The ratio line (with the other user busy /
# quiet) comes last. Making another user's connections needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${HALVEN_OUT:-$root/out}
cmake --build "$out" --target halven-cli own_user_bench >/dev/null

. "$root/bench/halven_cli.sh"
start_halven_cli "$out"
result=$("$out/bin/own_user_bench" "$port")
printf '%s\n' "$result" | grep -v ' ratio '
echo "refusal_log_lines=$(grep -c 'refused' "$log" || true)"
printf '%s\n' "$result" | grep ' ratio '
