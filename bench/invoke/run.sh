#!/usr/bin/env bash
# zezodov-invoke on a flooding status stream from core_test_server:
#   printed - events printed in 4 s from a stream of 100-byte updates (goal: at least 2,000)
#   paused  - resident memory once the stream is held up because nobody reads the tool's output,
#             for empty and for 19-byte updates (goal: at most 40 MiB), beside the memory of the
#             same tool running a command without a stream
# Last line: invoke ratio printed=<printed / 2000> paused_empty=<MiB / 40> paused_19=<MiB / 40>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${HALVEN_OUT:-$root/out}
cmake --build "$out" --target zezodov-invoke core_test_server >/dev/null
work=$(mktemp -d /tmp/halven-invoke-bench.XXXXXX)
"$out/bin/core_test_server" >"$work/server" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q '^port ' "$work/server" && break; sleep 0.05; done
endpoint="http://127.0.0.1:$(sed -n 's/^port //p' "$work/server")"
invoke() { "$out/bin/zezodov-invoke" --endpoint "$endpoint" "$@" 2>/dev/null; }
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

printed=$(invoke --events 4 start_status_updates '{"connectionId": "flood:100"}' | grep -c '^event ' || true)
echo "printed in 4 s from a stream of 100-byte updates: $printed"

# Resident memory after 6 s, when the process has settled: the output is a pipe that is read up
# to the command's answer and then no further, so the stream stays held up.
settled_rss() {
  rm -f "$work/pipe" && mkfifo "$work/pipe"
  "$out/bin/zezodov-invoke" --endpoint "$endpoint" --events 30 "$@" >"$work/pipe" 2>/dev/null &
  local tool=$! line
  exec 3<"$work/pipe"
  read -r line <&3
  sleep 6
  rss_mib "$tool"
  kill "$tool" 2>/dev/null
  exec 3<&-
  wait "$tool" 2>/dev/null || true
}
idle=$(settled_rss get_tags)
empty=$(settled_rss start_status_updates '{"connectionId": "flood:0"}')
small=$(settled_rss start_status_updates '{"connectionId": "flood:19"}')
echo "resident MiB: no stream $idle, paused stream of empty updates $empty, of 19-byte updates $small"
awk -v p="$printed" -v e="$empty" -v s="$small" \
  'BEGIN { printf "invoke ratio printed=%.2f paused_empty=%.2f paused_19=%.2f\n", p / 2000, e / 40, s / 40 }'
