#!/usr/bin/env bash
# Compiles the README's C# declarations (its snippet csharp/Mirdane.cs), exactly as written there,
# with a host program and runs it with Mono against the simulated library.
#   run_csharp_test.sh PYTHON EXTRACT_SNIPPET README PROGRAM SIM_LIBRARY WORK_DIR
set -euo pipefail
python=$1 extractor=$2 readme=$3 program=$4 library=$5 work=$6

missing() { echo "$1 not found: install $2 (scripts/require-packages.sh lists them)" >&2; exit 1; }
command -v mcs >/dev/null && command -v mono >/dev/null || missing "mcs or mono" "mono-mcs mono-runtime"

rm -rf "$work"
mkdir -p "$work"
"$python" "$extractor" "$readme" csharp/Mirdane.cs >"$work/Mirdane.cs"

mcs -nologo -warnaserror -out:"$work/host.exe" "$work/Mirdane.cs" "$program"
# The declarations name mirdane.dll, as on Windows. Mono's dllmap points that name at the
# simulated library here, so the declarations stay as the README gives them.
cat >"$work/host.exe.config" <<XML
<configuration>
  <dllmap dll="mirdane.dll" target="$library" />
</configuration>
XML
MIRDANE_SIM_BOARDS=0:1,1:2 mono "$work/host.exe"
