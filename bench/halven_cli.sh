# Sourced by the run.sh of a benchmark that measures a halven-cli of its own: start_halven_cli
# starts out/bin/halven-cli with a private config folder on a free port, sets `cli` (its pid),
# `log` (its standard error) and `port`, and ends it by its pid, and removes the folder, when the
# script exits.
start_halven_cli() {
  local out=$1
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
}
