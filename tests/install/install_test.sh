#!/usr/bin/env bash
# The Linux form of the bundle, checked from the outside:
#   1. `cmake --install` into a DESTDIR (prefix /usr, and once more with another prefix): exactly the
#      expected files, bin/halven-zezodov leading to the private folder that also holds halven-cli;
#   2. the desktop entry and the AppStream metainfo pass their validators and carry the identity of
#      src/app.conf.json; the hicolor icons are the art of icons/ at 32, 128 and 256 pixels;
#   3. CPack's Debian package holds the same files, with its name, version, maintainer, description
#      and the library dependencies that dpkg-shlibdeps found;
#   4. the installed program, and the one the package unpacks, started through bin/ under Xvfb with
#      private folders, starts the halven-cli of its own folder and logs "backend is ready"; the
#      test then ends both, by pid.
#
#   install_test.sh <build folder> <source folder>
#   install_test.sh --launch <installed prefix>     (the Xvfb part; run by the first form)
set -euo pipefail

identifier=com.halvencontrol.zezodov
appdir=lib/halven-zezodov

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The process ids of the children of a process (from /proc: no procps needed).
children_of() {
  local parent=$1 stat rest
  for stat in /proc/[0-9]*/stat; do
    rest=$(cat "$stat" 2>/dev/null) || continue
    rest=${rest##*) }            # after the command name, which may hold spaces
    set -- $rest                 # state ppid ...
    if [ "${2:-}" = "$parent" ]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
    fi
  done
}

exe_of() { readlink "/proc/$1/exe" 2>/dev/null || true; }

# Polls up to <seconds> for a command to succeed.
poll() {  # poll <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# Ends a process that this test started, by pid, once it is still the program it was.
end_process() {  # end_process <pid> <expected executable>
  local pid=$1 exe=$2
  [ -n "$pid" ] || return 0
  [ "$(exe_of "$pid")" = "$exe" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  if ! poll 15 bash -c "[ \"\$(readlink /proc/$pid/exe 2>/dev/null)\" != '$exe' ]"; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

if [ "${1:-}" = "--launch" ]; then
  prefix=$2
  app_exe="$prefix/$appdir/halven-zezodov"
  cli_exe="$prefix/$appdir/halven-cli"
  home=$(mktemp -d /tmp/halven-install-run.XXXXXX)
  app_pid= cli_pid=
  # Ends the program and then whatever it started (a halven-cli still ending, or one whose output
  # was not a pipe), each by pid
  # and only while it still runs the executable it ran when the test ended.
  finish() {
    local started=() kid
    if [ -n "$app_pid" ]; then
      for kid in $(children_of "$app_pid"); do started+=("$kid:$(exe_of "$kid")"); done
    fi
    end_process "$app_pid" "$app_exe"
    [ -z "$app_pid" ] || wait "$app_pid" 2>/dev/null || true
    end_process "$cli_pid" "$cli_exe"
    for kid in ${started[@]+"${started[@]}"}; do end_process "${kid%%:*}" "${kid#*:}"; done
    rm -rf "$home"
  }
  trap finish EXIT
  mkdir -p "$home/home" "$home/config" "$home/state" "$home/data" "$home/cache"
  mkdir -m 700 "$home/runtime"
  log="$home/state/$identifier/HALVEN Zezodov.log"
  env -u HALVEN_ZEZODOV_AUTOMATION HOME="$home/home" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1 \
    "$prefix/bin/halven-zezodov" >"$home/stdout" 2>"$home/stderr" </dev/null &
  app_pid=$!

  poll 120 grep -qF '[zezodov_lib][INFO] backend is ready' "$log" 2>/dev/null ||
    fail "no \"backend is ready\" within 120 s; log: $(cat "$log" 2>/dev/null); stderr: $(cat "$home/stderr")"
  [ "$(exe_of "$app_pid")" = "$app_exe" ] ||
    fail "the program started through bin/ runs as '$(exe_of "$app_pid")', not $app_exe"

  # Its API process: a child of the program, running the halven-cli of the install folder.
  cli_children=()
  for pid in $(children_of "$app_pid"); do
    if [ "$(exe_of "$pid")" = "$cli_exe" ]; then cli_children+=("$pid"); fi
  done
  [ ${#cli_children[@]} -eq 1 ] ||
    fail "expected one halven-cli child from $cli_exe, found: $(for p in $(children_of "$app_pid"); do echo "$p=$(exe_of "$p")"; done)"
  cli_pid=${cli_children[0]}
  args=$(tr '\0' ' ' <"/proc/$cli_pid/cmdline")
  [[ $args =~ ^$cli_exe\ api\ --grpc-addr\ 127\.0\.0\.1:[0-9]+\ $ ]] || fail "halven-cli started as: $args"
  echo "launch: $prefix/bin/halven-zezodov -> pid $app_pid ($app_exe), halven-cli pid $cli_pid: $args"
  exit 0
fi

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/halven-install.XXXXXX)
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}
trap 'rm -rf "$work"' EXIT

conf() {  # conf <JavaScript expression on c, the parsed app.conf.json>
  node -e 'const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log('"$1"')' \
    "$source/src/app.conf.json"
}
product=$(conf c.productName)
version=$(conf c.version)
[ "$(conf c.identifier)" = "$identifier" ] || fail "identifier in app.conf.json is $(conf c.identifier)"
description=$(conf c.package.description)
authors=$(conf c.package.authors)
package=$(conf 'c.package.packageName.toLowerCase()')

# What the package installs, relative to the prefix; nothing else (no zezodov-invoke, no tests,
# no benchmarks, no headers or libraries of the test frameworks).
expected_files() {
  printf '%s\n' \
    bin/halven-zezodov \
    $appdir/halven-cli \
    $appdir/halven-zezodov \
    share/applications/$identifier.desktop \
    share/icons/hicolor/128x128/apps/$identifier.png \
    share/icons/hicolor/256x256/apps/$identifier.png \
    share/icons/hicolor/32x32/apps/$identifier.png \
    share/metainfo/$identifier.metainfo.xml | sort
}

check_tree() {  # check_tree <destdir> <prefix>
  local dest=$1 prefix=$2 root="$1$2"
  [ -d "$dest$prefix" ] || fail "cmake --install put nothing under $prefix"
  local actual
  actual=$(cd "$dest" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  diff <(expected_files | sed "s|^|${prefix#/}/|") <(echo "$actual") ||
    fail "installed files under DESTDIR differ from the expected list (< expected, > installed)"
  local link
  link=$(readlink "$root/bin/halven-zezodov")
  [[ $link != /* ]] || fail "bin/halven-zezodov is an absolute link ($link): it breaks under DESTDIR"
  [ "$(readlink -f "$root/bin/halven-zezodov")" = "$(readlink -f "$root/$appdir/halven-zezodov")" ] ||
    fail "bin/halven-zezodov leads to $(readlink -f "$root/bin/halven-zezodov")"
  local exe
  for exe in halven-zezodov halven-cli; do
    [ -x "$root/$appdir/$exe" ] || fail "$appdir/$exe is not executable"
  done
  [ "$(find "$dest" -name halven-cli | wc -l)" -eq 1 ] || fail "more than one halven-cli: $(find "$dest" -name halven-cli)"
}

echo "== cmake --install, prefix /usr"
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /usr >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
check_tree "$work/stage" /usr
echo "== cmake --install, prefix /opt/halven"
DESTDIR="$work/opt" "$cmake" --install "$build" --prefix /opt/halven >/dev/null || fail "cmake --install --prefix /opt/halven failed"
check_tree "$work/opt" /opt/halven
prefix="$work/stage/usr"

echo "== desktop entry"
desktop="$prefix/share/applications/$identifier.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
# Entries of the [Desktop Entry] group; the file has no other group.
expected_entries=(
  "Type=Application"
  "Name=$product"
  "Comment=$description"
  "Exec=halven-zezodov"
  "Icon=$identifier"
  "Categories=Network;"
  "Terminal=false"
)
for entry in "${expected_entries[@]}"; do
  grep -qxF "$entry" "$desktop" || fail "the desktop entry lacks '$entry'"
done
! grep -q '^StartupNotify=' "$desktop" || fail "the desktop entry announces a start-up notification"
[ "$(grep -c '^\[' "$desktop")" -eq 1 ] || fail "the desktop entry has more than one group"

echo "== metainfo"
metainfo="$prefix/share/metainfo/$identifier.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate rejects $metainfo"
appstreamcli validate-tree --no-net "$prefix" || fail "appstreamcli validate-tree rejects the installed tree"
metainfo_checks=(
  "<id>$identifier</id>"
  "<launchable type=\"desktop-id\">$identifier.desktop</launchable>"
  "<name>$product</name>"
  "<summary>$description</summary>"
  "<release version=\"$version\""
  "<content_rating type=\"oars-1.1\""
  "<binary>halven-zezodov</binary>"
)
for text in "${metainfo_checks[@]}"; do
  grep -qF "$text" "$metainfo" || fail "the metainfo lacks $text"
done

echo "== icons"
# The 32-pixel icon is the same file that becomes the default window icon: the tray and the About
# panel show it, so the menu shows the same art.
icon_sources=("32:32x32.png" "128:128x128.png" "256:128x128@2x.png")
for pair in "${icon_sources[@]}"; do
  size=${pair%%:*}
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$identifier.png"
  cmp -s "$icon" "$source/icons/${pair#*:}" || fail "$icon is not icons/${pair#*:}"
  [ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$icon is no PNG"
  # IHDR: width and height as 32-bit big-endian numbers at bytes 16 and 20.
  dims=$(od -An -j16 -N8 -tu1 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "$icon is $dims pixels, not ${size}x${size}"
done

echo "== cpack -G DEB"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$work"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $work/deb: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package), expected $package"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Maintainer)" = "$authors" ] || fail "Maintainer: $(field Maintainer), expected $authors"
[ "$(field Description | head -n 1)" = "$description" ] || fail "Description: $(field Description | head -n 1)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
# Library dependencies as dpkg-shlibdeps finds them, of the program and of halven-cli.
depends=$(field Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnghttp2-14 'libgrpc++1'; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" >"$work/contents"
diff <(expected_files | sed 's|^|usr/|') \
  <(awk '$1 !~ /^d/ {print $6}' "$work/contents" | sed 's|^\./||' | sort) ||
  fail "the package's files differ from the expected list (< expected, > packaged)"
grep -qE "^lrwxrwxrwx root/root .* \./usr/bin/halven-zezodov -> \.\./lib/halven-zezodov/halven-zezodov$" "$work/contents" ||
  fail "the package lacks the relative link usr/bin/halven-zezodov: $(grep bin/ "$work/contents")"
[ "$(grep -c '/halven-cli$' "$work/contents")" -eq 1 ] && grep -q "\./usr/$appdir/halven-cli$" "$work/contents" ||
  fail "halven-cli not only in usr/$appdir: $(grep halven-cli "$work/contents")"
awk '{print $2}' "$work/contents" | grep -vqx root/root && fail "files not owned by root in the package" || true

# Started as installed by cmake --install, and as the package unpacks (stripped, through its link).
dpkg-deb -x "$deb" "$work/unpacked"
for installed in "$prefix" "$work/unpacked/usr"; do
  echo "== the program in $installed under Xvfb"
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash "$0" --launch "$installed" ||
    fail "the program in $installed did not start its own halven-cli and reach \"backend is ready\""
done
echo "install test: all checks passed"
