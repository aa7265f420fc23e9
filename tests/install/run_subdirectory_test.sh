#!/usr/bin/env bash
# Adds the source tree to a project of its own with add_subdirectory, builds
# only that project's program and runs it from elsewhere: it must find the
# library and the configuration beside it, and print only its own output.
set -euo pipefail
source=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/krlog-subdirectory-XXXXXX)
trap 'rm -rf "$work"' EXIT
build=$work/build

cmake -S "$here/subdirectory" -B "$build" -DKRLOG_SOURCE="$source" -DKRLOG_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$build" --target app -j "${KRLOG_TEST_BUILD_JOBS:-4}" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }

[ -e "$build/krlog/KRLogConf.ini" ] || { echo "no KRLogConf.ini beside the library:"; ls "$build/krlog"; exit 1; }
cmp -s "$source/packaging/KRLogConf.ini" "$build/krlog/KRLogConf.ini" ||
  { echo "the configuration beside the library is not the installed one"; exit 1; }
# Only the library and the program were built, nothing of KRLog's own.
[ ! -e "$build/krlog/tools/krlog" ] || { echo "the krlog command was built too"; exit 1; }
[ ! -e "$build/krlog/examples/demo_host" ] || { echo "the demo host was built too"; exit 1; }

rc=0
(cd / && "$build/app" >"$work/out" 2>"$work/err") || rc=$?
[ "$rc" -eq 0 ] || { echo "app exited with $rc"; cat "$work/out" "$work/err"; exit 1; }
out=$(cat "$work/out")
# Exactly the program's own line on standard output, nothing on standard error.
if ! grep -qx 'consumer read: \[WARN  Consumer .*\] installed and running 7' <<<"$out" || [ "$(wc -l <"$work/out")" -ne 1 ]; then
  echo "standard output is not only the program's own:"; echo "$out"; exit 1
fi
[ ! -s "$work/err" ] || { echo "standard error is not empty:"; cat "$work/err"; exit 1; }
echo "add_subdirectory consumer passed: $out"
