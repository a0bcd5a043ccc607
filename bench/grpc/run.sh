#!/usr/bin/env bash
# Runs our gRPC client and grpc++'s generated client against the same grpc++ server, one after
# the other in this run, and prints their numbers and, last, the ratio line (ours / grpc++).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${HALVEN_BIN_DIR:-$root/out/bin}
if [ ! -x "$bin/grpc_bench_ours" ]; then
  cmake -S "$root" -B "$root/out" -G Ninja -DHALVEN_WERROR=ON >/dev/null
  cmake --build "$root/out" --target grpc_bench_server grpc_bench_ours grpc_bench_grpcpp >/dev/null
fi

portfile=$(mktemp)
"$bin/grpc_bench_server" >"$portfile" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$portfile"' EXIT
for _ in $(seq 100); do
  grep -q '^port ' "$portfile" && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$portfile")
[ -n "$port" ] || { echo "benchmark server did not start"; exit 1; }

theirs=$("$bin/grpc_bench_grpcpp" "$port")
ours=$("$bin/grpc_bench_ours" "$port")
echo "$theirs"
echo "$ours"

field() { printf '%s\n' "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
echo "grpc ratio unary_qps=$(ratio "$(field "$ours" unary_qps)" "$(field "$theirs" unary_qps)")" \
  "stream_msgs_per_s=$(ratio "$(field "$ours" stream_msgs_per_s)" "$(field "$theirs" stream_msgs_per_s)")" \
  "p50_latency=$(ratio "$(field "$ours" p50_latency_us)" "$(field "$theirs" p50_latency_us)")"
