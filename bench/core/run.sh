#!/usr/bin/env bash
# Runs both sides against one core_test_server in bench mode (1,000 records with every field
# set), alternating rounds so that both see the same machine, and prints the ratio of the
# medians, ours over peer, last.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${HALVEN_OUT:-$root/out}
cmake --build "$out" --target core_bench_ours core_bench_peer core_test_server >/dev/null
rounds=${ROUNDS:-7}
calls=${CALLS:-20}

server_out=$(mktemp)
"$out/bin/core_test_server" bench >"$server_out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$server_out"' EXIT
for _ in $(seq 100); do grep -q '^port ' "$server_out" && break; sleep 0.05; done
endpoint="http://127.0.0.1:$(sed -n 's/^port //p' "$server_out")"

ours=() peer=()
for _ in $(seq "$rounds"); do
  ours+=("$("$out/bench/core/core_bench_ours" "$endpoint" 1 "$calls" | awk '{print $1}')")
  peer+=("$("$out/bench/core/core_bench_peer" "$endpoint" 1 "$calls" | awk '{print $1}')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m_ours=$(median "${ours[@]}")
m_peer=$(median "${peer[@]}")
echo "list_1000 ours: median ${m_ours} ns per call over ${rounds} rounds of ${calls} (${ours[*]})"
echo "list_1000 peer: median ${m_peer} ns per call over ${rounds} rounds of ${calls} (${peer[*]})"
awk -v a="$m_ours" -v b="$m_peer" 'BEGIN { printf "core ratio list_1000=%.3f\n", a / b }'
