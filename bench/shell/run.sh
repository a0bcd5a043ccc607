#!/usr/bin/env bash
# Start-up and memory of halven-zezodov against a bare GTK + WebKitGTK window that loads the same
# page from the same kind of scheme, measured side by side under one Xvfb:
#   ready  - launch to "backend is ready" (ours) / to the page's load finishing (bare)
#   window - launch to the window being mapped on screen, the same observer for both
#   rss    - resident memory of the main process 3 s after it is ready
# Last line: shell ratio ready=<ours/bare> rss=<ours/bare>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${HALVEN_BIN_DIR:-$root/out/bin}
rounds=${ROUNDS:-3}
if [ -z "${HALVEN_BENCH_INNER:-}" ]; then
  HALVEN_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" "$@"
fi
export NO_AT_BRIDGE=1
now_ms() { date +%s%3N; }

measure() {  # measure <name> <program> <ready text> <window title>
  local name=$1 program=$2 ready=$3 title=$4 tmp start pid t_ready t_window rss
  tmp=$(mktemp -d /tmp/halven-bench.XXXXXX)
  mkdir -p "$tmp/home" "$tmp/state" "$tmp/config" "$tmp/run" && chmod 700 "$tmp/run"
  start=$(now_ms)
  HOME=$tmp/home XDG_STATE_HOME=$tmp/state XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run \
    "$program" >"$tmp/out" 2>/dev/null &
  pid=$!
  t_window=""
  t_ready=""
  for _ in $(seq 1 600); do
    if [ -z "$t_window" ] && xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; then t_window=$(( $(now_ms) - start )); fi
    if [ -z "$t_ready" ] && grep -q "$ready" "$tmp/out"; then t_ready=$(( $(now_ms) - start )); fi
    [ -n "$t_window" ] && [ -n "$t_ready" ] && break
    sleep 0.02
  done
  sleep 3
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pkill -P "$pid" 2>/dev/null
  rm -rf "$tmp"
  echo "$name ready_ms=${t_ready:-0} window_ms=${t_window:-0} rss_kb=${rss:-0}"
}

ours_ready=0 bare_ready=0 ours_rss=0 bare_rss=0
for i in $(seq 1 "$rounds"); do
  o=$(measure ours "$bin/halven-zezodov" "backend is ready" "HALVEN Control Zezodov")
  b=$(measure bare "$bin/bench_shell_bare_window" "loaded" "bare window")
  echo "round $i: $o | $b"
  ours_ready=$((ours_ready + $(sed 's/.*ready_ms=\([0-9]*\).*/\1/' <<<"$o")))
  bare_ready=$((bare_ready + $(sed 's/.*ready_ms=\([0-9]*\).*/\1/' <<<"$b")))
  ours_rss=$((ours_rss + $(sed 's/.*rss_kb=\([0-9]*\).*/\1/' <<<"$o")))
  bare_rss=$((bare_rss + $(sed 's/.*rss_kb=\([0-9]*\).*/\1/' <<<"$b")))
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
echo "shell ratio ready=$(ratio $ours_ready $bare_ready) rss=$(ratio $ours_rss $bare_rss)"
