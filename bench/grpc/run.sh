#!/usr/bin/env bash
# Runs our gRPC client and grpc++'s generated client against the same grpc++ server, taking
# turns in this run, and prints their numbers and, last, the ratio line (ours / grpc++).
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

# The clients take turns, several rounds, so that neither always runs on a warmer server or in
# a quieter moment of the machine; each side keeps its best round of every measure.
rounds=${HALVEN_BENCH_ROUNDS:-3}
theirs_all=
ours_all=
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    theirs_all+="$("$bin/grpc_bench_grpcpp" "$port")"$'\n'
    ours_all+="$("$bin/grpc_bench_ours" "$port")"$'\n'
  else
    ours_all+="$("$bin/grpc_bench_ours" "$port")"$'\n'
    theirs_all+="$("$bin/grpc_bench_grpcpp" "$port")"$'\n'
  fi
done
printf '%s' "$theirs_all"
printf '%s' "$ours_all"

# best <lines> <field> max|min
best() {
  printf '%s' "$1" | tr ' ' '\n' | awk -F= -v k="$2" -v how="$3" \
    '$1==k{v=$2+0; if(!n||(how=="max"&&v>b)||(how=="min"&&v<b))b=v; n=1} END{print b}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
echo "grpc ratio unary_qps=$(ratio "$(best "$ours_all" unary_qps max)" "$(best "$theirs_all" unary_qps max)")" \
  "stream_msgs_per_s=$(ratio "$(best "$ours_all" stream_msgs_per_s max)" "$(best "$theirs_all" stream_msgs_per_s max)")" \
  "p50_latency=$(ratio "$(best "$ours_all" p50_latency_us min)" "$(best "$theirs_all" p50_latency_us min)")"
