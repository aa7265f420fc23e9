#!/usr/bin/env bash
# The DLL's PE tables as a linker of another toolchain sees them: a 32-bit
# image that imports system DLLs only and exports the entry points under
# plain names and IKRLOGReader::getInst under its MSVC name.
# Usage: check_pe_tables.sh KRLogLib.dll libKRLogLib.dll.a
set -uo pipefail
dll=$1 implib=$2
fail=0
dump=$(i686-w64-mingw32-objdump -p "$dll") || { echo "objdump failed"; exit 1; }
grep -q "^Magic.*010b" <<<"$dump" || { echo "not a PE32 image"; fail=1; }
grep -q "file format pei-i386" <<<"$dump" || { echo "not i386"; fail=1; }
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'a-z' 'A-Z' | sort -u)
for i in $imports; do
  case $i in
    KERNEL32.DLL|ADVAPI32.DLL|SHLWAPI.DLL|MSVCRT.DLL) ;;
    *) echo "imports $i"; fail=1 ;;
  esac
done
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^\s*\[ *[0-9]*\] //p')
for e in getKRLogInst getKRLogInstV2 krlogReclaimAbandonedAreas krlogFindArea krlogCheckConfiguration \
         krlogReadArea krlogWriteArea krlogCreateReader krlogDestroyReader krlogModuleTable krlogCurrentTable '?getInst@IKRLOGReader@@SAPAV1@XZ' _ZTV13IKRLOGManager _ZTV12IKRLOGReader; do
  grep -qxF -- "$e" <<<"$exports" || { echo "no export $e"; fail=1; }
done
grep -q -- '@[0-9]' <<<"$(grep -v '^?' <<<"$exports")" && { echo "stdcall-decorated exports"; fail=1; }
i686-w64-mingw32-dlltool -I "$implib" 2>/dev/null | grep -qx "KRLogLib.dll" || { echo "import library does not name KRLogLib.dll"; fail=1; }
[ $fail -eq 0 ] && echo "PE tables as expected"
exit $fail
