#!/usr/bin/env bash
# The connection list with 10,000 connections in 50 tags, in Debian's chromium: refresh plus first
# paint, against a plain static table of the same rows rendered in the same browser.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error >/dev/null
npm run --silent build >/dev/null
node "$root/bench/ui/list-bench.mjs"
