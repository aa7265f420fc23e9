#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz, writes a fresh seed
# corpus and runs each target for SECONDS (default 30).
# Usage: scripts/fuzz.sh [SECONDS]
# Needs: scripts/install-deps.sh clang libclang-rt-14-dev
# Exits non-zero when a target crashed, hung or ran out of memory; its input
# and log are kept and their place is printed.
set -euo pipefail

seconds=${1:-30}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-fuzz
cxx=${CXX_FUZZ:-clang++}

# libFuzzer's runtime comes with libclang-rt-14-dev: fail early and plainly without it.
probe=$(mktemp -d /tmp/krlog-fuzz-probe-XXXXXX)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>"$probe/err"; then
  cat "$probe/err" >&2
  echo "$cxx cannot link libFuzzer targets; run scripts/install-deps.sh clang libclang-rt-14-dev" >&2
  rm -rf "$probe"
  exit 1
fi
rm -rf "$probe"

cmake -S "$root" -B "$build" -DKRLOG_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" -DKRLOG_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target reader_fuzz config_fuzz make_seeds >/dev/null

work=$(mktemp -d /tmp/krlog-fuzz-XXXXXX)
"$build/fuzz/make_seeds" "$work/reader" "$work/config"

failed=0
for target in reader config; do
  log=$work/$target.log
  artifacts=$work/artifacts-$target
  mkdir -p "$artifacts"
  rc=0
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" "$work/$target" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  if [ "$rc" -eq 0 ] && [ -n "$runs" ]; then
    echo "${target}_fuzz: $runs executions in ${seconds} s, no crash"
  else
    failed=1
    echo "${target}_fuzz: FAILED (exit $rc); log $log, inputs in $artifacts:" >&2
    ls "$artifacts" >&2 || true
    grep -E 'reader_fuzz.cpp:|config_fuzz:|ERROR|SUMMARY' "$log" | head -20 >&2 || true
  fi
done

if [ "$failed" -eq 0 ]; then
  rm -rf "$work"
else
  echo "kept $work" >&2
fi
exit "$failed"
