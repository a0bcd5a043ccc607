#!/usr/bin/env bash
# scripts/start builds only what the application needs to start: its build step, run as a first
# build in a fresh folder (ninja's list of the commands it involves, nothing compiled), makes the
# page, halven-zezodov and halven-cli, and no test, benchmark, fuzz target or other program.
#
#   start_build_test.sh <source folder>
set -euo pipefail
src=$1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The build step that scripts/start runs, as written there.
step=$(grep -E '^"\$root/scripts/build"' "$src/scripts/start") || fail "scripts/start runs no scripts/build"
[ "$step" = '"$root/scripts/build" --app' ] || fail "scripts/start builds with: $step"

fresh=$(mktemp -d /tmp/halven-start-build.XXXXXX)
trap 'rm -rf "$fresh"' EXIT
commands=$(bash "$src/scripts/build" --app --dry-run --out "$fresh")

grep -qx '(cd ui && npm run build)' <<<"$commands" || fail "the page is not built"
# Every program it links lands in bin/; it must be these two and only these.
programs=$(grep -oE -- ' -o bin/[^ ]+' <<<"$commands" | sed 's/^ -o //' | sort | tr '\n' ' ')
[ "$programs" = "bin/halven-cli bin/halven-zezodov " ] || fail "programs linked: $programs"
if grep -E -- ' -o (tests|bench|fuzz)/' <<<"$commands"; then
  fail "test, benchmark or fuzz code is built (above)"
fi
if grep -E -- 'gtest|gmock|benchmark' <<<"$commands" | head -3 | grep .; then
  fail "a test or benchmark library is linked (above)"
fi
all=$(ninja -C "$fresh" -t commands all | wc -l)
echo "scripts/start builds $(($(wc -l <<<"$commands") - 1)) of the $all commands of a full build, and the page"
