#!/usr/bin/env bash
# Runs the codec benchmark built by bench/run (out/bench/codec/bench_codec); its last line is
# "codec ratio decode=<ours/libprotobuf> encode=<ours/libprotobuf>".
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/out/bench/codec/bench_codec" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_color=false "$@"
