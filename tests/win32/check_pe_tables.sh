#!/usr/bin/env bash
# The DLL's PE tables as a linker of another toolchain sees them: a 32-bit
# image that imports system DLLs only and exports the entry points under
# plain names and IKRLOGReader::getInst under its MSVC name; and the import
# library for MSVC hosts, with the symbols their linker looks for.
# Usage: check_pe_tables.sh KRLogLib.dll libKRLogLib.dll.a KRLogLib.lib
#        check_pe_tables.sh --exe krlog.exe   (a 32-bit image that imports
#        KRLogLib.dll, system DLLs and Winsock only)
set -uo pipefail
fail=0
if [ "$1" = "--exe" ]; then
  dump=$(i686-w64-mingw32-objdump -p "$2") || { echo "objdump failed"; exit 1; }
  grep -q "^Magic.*010b" <<<"$dump" || { echo "not a PE32 image"; fail=1; }
  grep -q "file format pei-i386" <<<"$dump" || { echo "not i386"; fail=1; }
  imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'a-z' 'A-Z' | sort -u)
  grep -qx "KRLOGLIB.DLL" <<<"$imports" || { echo "does not import KRLogLib.dll"; fail=1; }
  for i in $imports; do
    case $i in
      KRLOGLIB.DLL|KERNEL32.DLL|ADVAPI32.DLL|SHLWAPI.DLL|MSVCRT.DLL|WS2_32.DLL) ;;
      *) echo "imports $i"; fail=1 ;;
    esac
  done
  [ $fail -eq 0 ] && echo "PE tables as expected"
  exit $fail
fi
dll=$1 implib=$2 msvclib=$3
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
plain="getKRLogInst getKRLogInstV2 krlogReclaimAbandonedAreas krlogFindArea krlogCheckConfiguration
       krlogReadArea krlogWriteArea krlogCreateReader krlogDestroyReader krlogReaderTell krlogReaderSeek
       krlogModuleTable"
alias='?getInst@IKRLOGReader@@SAPAV1@XZ'
for e in $plain krlogModuleLevels krlogManagerPlace "$alias" _ZTV13IKRLOGManager _ZTV12IKRLOGReader; do
  grep -qxF -- "$e" <<<"$exports" || { echo "no export $e"; fail=1; }
done
grep -q -- '@[0-9]' <<<"$(grep -v '^?' <<<"$exports")" && { echo "stdcall-decorated exports"; fail=1; }
i686-w64-mingw32-dlltool -I "$implib" 2>/dev/null | grep -qx "KRLogLib.dll" || { echo "import library does not name KRLogLib.dll"; fail=1; }
# MSVC's linker looks a cdecl C function up as _name (and __imp__name); a
# C++ name as it is.
i686-w64-mingw32-dlltool -I "$msvclib" 2>/dev/null | grep -qx "KRLogLib.dll" || { echo "KRLogLib.lib does not name KRLogLib.dll"; fail=1; }
symbols=$(i686-w64-mingw32-nm "$msvclib" 2>/dev/null | sed -n 's/^[0-9a-f]* [TI] //p')
for e in $plain; do
  for s in "_$e" "__imp__$e"; do
    grep -qxF -- "$s" <<<"$symbols" || { echo "KRLogLib.lib has no $s"; fail=1; }
  done
done
# Data (the macros' table and the manager's place) only through import slots.
for s in __imp__krlogModuleLevels __imp__krlogManagerPlace; do
  grep -qxF -- "$s" <<<"$symbols" || { echo "KRLogLib.lib has no $s"; fail=1; }
done
for s in "$alias" "__imp_$alias"; do
  grep -qxF -- "$s" <<<"$symbols" || { echo "KRLogLib.lib has no $s"; fail=1; }
done
[ $fail -eq 0 ] && echo "PE tables as expected"
exit $fail
