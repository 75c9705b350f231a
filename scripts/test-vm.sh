#!/usr/bin/env bash
# Runs the virtual-machine suite: boots Debian's own kernel in QEMU (TCG; no KVM needed) with an
# initramfs holding the test programs of tests/vm, which drive USB gadget and UHID boards through
# the real hidraw, usbhid and UHID drivers. Each program's exit status comes back over the serial
# console; the script fails when one fails or the machine does not finish in time. The console
# (the firmware's screen-clearing escape sequences and all) goes to build/vm/console.log only; the
# terminal gets plain progress lines.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}" qemu-system-x86 busybox-static cpio kmod xz-utils

step() { printf '\n=== %s\n' "$*"; }

cache=build/vm
preset=dev
# Loaded in this order by the machine's /init (with whatever each depends on first).
modules=(hid hid-generic uhid usb-common usbcore usbhid udc-core dummy_hcd configfs libcomposite
  usb_f_hid)

step "kernel"
kernel=$(bash tests/vm/kernel.sh "$cache" "${modules[@]}")
echo "$(cat "$kernel/version") from $(basename "$kernel")"

step "test programs"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target mirdane_vm_tests
mapfile -t programs < <(find "build/$preset/tests/vm" -maxdepth 1 -type f -executable \
  -name 'mirdane_vm_*_test' | sort)
[ ${#programs[@]} -gt 0 ] || { echo "no test programs in build/$preset/tests/vm" >&2; exit 1; }
# The library the programs load and the command-line program, as CMake names them.
mapfile -t files <"build/$preset/tests/vm/machine_files.txt"
bash tests/vm/initramfs.sh "$cache/initramfs.cpio" "$kernel" "${programs[@]}" -- "${files[@]}"

# The console's text without carriage returns and terminal control sequences (ESC [ ... final
# byte, and two-byte ones such as ESC c).
plain() {
  LC_ALL=C sed -u -e 's|\r||g' -e 's|\x1b\[[0-?]*[ -/]*[@-~]||g' -e 's|\x1b[ -/]*[0-~]||g'
}

# Milliseconds the host has spent with every runnable task waiting on memory (0 where the kernel
# keeps no such account): the machine's clock runs on meanwhile, so timings measured in it are
# off by as much.
host_memory_stall_ms() {
  [ -r /proc/pressure/memory ] || { echo 0; return; }
  awk '/^full/ { sub("total=", "", $5); total = $5 } END { printf "%d\n", total / 1000 }' \
    /proc/pressure/memory
}

step "virtual machine"
console="$cache/console.log"
: >"$console"
status=0
stall_before=$(host_memory_stall_ms)
start=$(date +%s.%N)
timeout -k 5 170 qemu-system-x86_64 -accel tcg -m 512 -smp 2 -nographic -no-reboot -nic none \
  -serial stdio -monitor none -kernel "$kernel/kernel" -initrd "$cache/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1" </dev/null >"$console" 2>&1 &
machine=$!
echo "console in $console"
# Progress: the machine's own report lines, as they arrive.
tail -n +1 -f --pid="$machine" "$console" | plain | awk '
  /mirdane-vm: ready/ { sub(/.*mirdane-vm: ready after /, ""); print "booted in " $1 " s"; fflush() }
  /^mirdane-vm: result/ { print $3 " ended"; fflush() }
  /^mirdane-vm: insmod/ { print; fflush() }' &
progress=$!
wait "$machine" || status=$?
wait "$progress" || true
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
stalled=$(($(host_memory_stall_ms) - stall_before))

step "results"
plain <"$console" >"$console.txt"
failed=0
ran=0
while read -r _ _ name result began ended; do
  ran=$((ran + 1))
  echo "$name: exit $result ($(awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s)"
  [ "$result" = 0 ] || failed=1
done < <(grep '^mirdane-vm: result ' "$console.txt")
echo "machine ran ${elapsed} s"
if [ "$failed" != 0 ]; then
  echo "failures (the programs' whole output is in $console.txt):"
  grep -a -e '^\[  FAILED  \]' -e 'Failure$' "$console.txt" || true
fi
if [ "$stalled" -gt 100 ]; then
  echo "the host stalled on memory for $stalled ms while the machine ran: a timed check may" \
    "have failed for that alone" >&2
fi
if ! grep -q '^mirdane-vm: finished' "$console.txt"; then
  echo "the machine did not finish (qemu status $status); its console is in $console" >&2
  exit 1
fi
[ "$ran" = "${#programs[@]}" ] || { echo "ran $ran of ${#programs[@]} programs" >&2; exit 1; }
exit "$failed"
