#!/usr/bin/env bash
# Builds the Debian package from the build tree, installs it into a private
# dpkg root (the machine's own packages are never touched), checks its files,
# runs the installed krlog, then removes it and checks nothing is left.
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/krlog-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/krlog_*.deb)
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
# Its dependencies (the C and C++ runtimes) are the machine's, not the private root's.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; exit 1; }
for f in usr/include/KRLog.h usr/lib/libkrlog.so.1 usr/lib/KRLogConf.ini usr/lib/pkgconfig/krlog.pc \
         usr/lib/cmake/KRLog/KRLogConfig.cmake usr/bin/krlog usr/share/man/man1/krlog.1 \
         usr/lib/systemd/system/krlog-collect.service etc/default/krlog-collect; do
  [ -e "$root/$f" ] || { echo "not in the package: /$f"; exit 1; }
done
grep -qx 'ExecStart=/usr/bin/krlog collect $KRLOG_COLLECT_OPTS' "$root/usr/lib/systemd/system/krlog-collect.service" ||
  { echo "the packaged unit does not run /usr/bin/krlog"; exit 1; }
"$root/usr/bin/krlog" --version | grep -q "1.0.0" || { echo "packaged krlog does not run"; exit 1; }
dpkg --root="$root" --force-script-chrootless -r krlog >/dev/null
left=$(find "$root" -mindepth 1 -not -path "$root/var/lib/dpkg*" -type f)
[ -z "$left" ] || { echo "left behind after removal:"; echo "$left"; exit 1; }
echo "package installs and removes cleanly: $(basename "$deb")"
