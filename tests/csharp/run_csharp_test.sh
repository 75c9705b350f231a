#!/usr/bin/env bash
# Compiles the README's C# declarations, exactly as written there, with a host program and runs
# it with Mono against the simulated library.
#   run_csharp_test.sh README PROGRAM SIM_LIBRARY WORK_DIR
set -euo pipefail
readme=$1 program=$2 library=$3 work=$4

missing() { echo "$1 not found: install $2 (scripts/require-packages.sh lists them)" >&2; exit 1; }
command -v mcs >/dev/null && command -v mono >/dev/null || missing "mcs or mono" "mono-mcs mono-runtime"

rm -rf "$work"
mkdir -p "$work"
# The first csharp block after the "### C#" heading.
awk '/^### C#$/ { section = 1; next }
     section && /^```csharp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/Mirdane.cs"
if ! grep -q 'DllImport' "$work/Mirdane.cs"; then
  echo "no DllImport declarations found under '### C#' in $readme" >&2
  exit 1
fi

mcs -nologo -warnaserror -out:"$work/host.exe" "$work/Mirdane.cs" "$program"
# The declarations name mirdane.dll, as on Windows. Mono's dllmap points that name at the
# simulated library here, so the declarations stay as the README gives them.
cat >"$work/host.exe.config" <<XML
<configuration>
  <dllmap dll="mirdane.dll" target="$library" />
</configuration>
XML
MIRDANE_SIM_BOARDS=0:1,1:2 mono "$work/host.exe"
