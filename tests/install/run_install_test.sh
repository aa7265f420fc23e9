#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a host
# against it twice: through CMake's find_package and through pkg-config, the
# latter with the command the README gives. Both start without LD_LIBRARY_PATH.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/krlog-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libkrlog.so' | head -n 1)")
for f in "$prefix/include/KRLog.h" "$libdir/libkrlog.so.1" "$libdir/KRLogConf.ini" "$libdir/pkgconfig/krlog.pc" \
         "$libdir/cmake/KRLog/KRLogConfig.cmake" "$prefix/bin/krlog" "$prefix/share/man/man1/krlog.1"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
# The collector's unit, not enabled, runs the krlog of this prefix.
unit=$prefix/lib/systemd/system/krlog-collect.service
grep -qx "ExecStart=$prefix/bin/krlog collect \$KRLOG_COLLECT_OPTS" "$unit" || { echo "unit does not run this krlog: $unit"; exit 1; }
grep -q '^KRLOG_COLLECT_OPTS="--format syslog --to unix:/run/krlog-syslog.sock --state /var/lib/krlog-collect/state"$' "$prefix/etc/default/krlog-collect" ||
  { echo "no collector options in $prefix/etc/default"; exit 1; }
[ -z "$(find "$prefix" -path '*wants*')" ] || { echo "the unit is enabled"; exit 1; }
soname=$(objdump -p "$libdir/libkrlog.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libkrlog.so.1" ] || { echo "unexpected soname: $soname"; exit 1; }

# The installed command finds the installed library by itself.
"$prefix/bin/krlog" --version | grep -q "1.0.0" || { echo "installed krlog does not run"; exit 1; }

check_run() {
  local out
  out=$(env -u LD_LIBRARY_PATH "$1")
  echo "$out"
  # The installed configuration beside the library was found: no load failure.
  if grep -q "ini.LoadFile failed" <<<"$out"; then echo "configuration beside the library not found"; exit 1; fi
  grep -q "consumer read: \[WARN  Consumer" <<<"$out"
}

cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check_run "$work/cmake-build/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
readme=$here/../../README.md
command=$(grep -m 1 '^g++ .*pkg-config --cflags --libs krlog.* -o app$' "$readme") ||
  { echo "README.md has no pkg-config command that builds app"; exit 1; }
mkdir "$work/pc"
cp "$here/consumer/main.cpp" "$work/pc/app.cpp"
(cd "$work/pc" && eval "$command")
check_run "$work/pc/app"
echo "install consumers passed"
