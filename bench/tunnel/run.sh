#!/usr/bin/env bash
# Starts a halven-cli of its own (private config folder, a free port), lets tunnel_bench carry
# bytes and connections through one of its listeners and directly, taking turns, and ends it by
# its pid. The ratio line (through the tunnel / direct) comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${HALVEN_OUT:-$root/out}
cmake --build "$out" --target halven-cli tunnel_bench >/dev/null

config=$(mktemp -d)
log="$config/halven-cli.log"
XDG_CONFIG_HOME="$config" NO_COLOR=1 "$out/bin/halven-cli" api --grpc-addr 127.0.0.1:0 </dev/null 2>"$log" &
cli=$!
trap 'kill "$cli" 2>/dev/null; wait "$cli" 2>/dev/null; rm -rf "$config"' EXIT
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*serving halven.cli on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "halven-cli did not start: $(cat "$log")"; exit 1; }
"$out/bin/tunnel_bench" "$port"
