#!/usr/bin/env bash
# KRLog.h on its own, as a MinGW host includes it: clean from C++11 to C++20,
# with the log call's format checked as the C99 printf family reads it.
# Usage: check_header.sh COMPILER INCLUDE_DIR
set -uo pipefail
cxx=$1 include=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/good.cpp" <<'SRC'
#include "KRLog.h"
bool use(IKRLOGManager* m) {
    KRLOG_INFO(m, 1, "%zu %lld %hhu", sizeof(int), 1LL, static_cast<unsigned char>(2));
    return getKRLogInst() == getKRLogInstV2("1.0.0");
}
SRC
cat >"$work/bad.cpp" <<'SRC'
#include "KRLog.h"
void use(IKRLOGManager* m) { KRLOG_INFO(m, 1, "%s", 3); }
SRC
fail=0
for std in 11 14 17 20; do
  "$cxx" -std=c++$std -Wall -Wextra -Werror -fsyntax-only -I"$include" "$work/good.cpp" || { echo "c++$std: not clean"; fail=1; }
done
if "$cxx" -std=c++11 -Wall -Werror -fsyntax-only -I"$include" "$work/bad.cpp" 2>/dev/null; then
  echo "a format that does not fit its argument went unnoticed"; fail=1
fi
[ $fail -eq 0 ] && echo "header clean and format-checked"
exit $fail
