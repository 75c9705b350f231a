#!/usr/bin/env bash
# Builds the test virtual machine's initramfs: busybox and tests/vm/init, the kernel's modules
# with their load order, and the test programs with every shared library they load and the
# dynamic loader, each at the path it has here.
#
# usage: initramfs.sh OUTPUT KERNEL_DIR PROGRAM...
set -euo pipefail

output=$(realpath -m "$1")
kernel=$2
shift 2
here=$(dirname "$0")

root="$output.root"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,tests}

cp /bin/busybox "$root/bin/busybox"
# ldd fails on a static program.
if ldd /bin/busybox >/dev/null 2>&1; then
  echo "initramfs.sh: /bin/busybox is not the static one (busybox-static)" >&2
  exit 1
fi
install -m 755 "$here/init" "$root/init"
cp "$kernel"/modules/*.ko "$kernel/load-order" "$root/modules/"

# The programs run in the order given.
index=0
for program in "$@"; do
  index=$((index + 1))
  cp "$program" "$root/tests/$(printf '%02d' "$index")-$(basename "$program")"
  # "name => /path (address)" and "/path (address)": every absolute path ldd names.
  for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$output"
rm -rf "$root"
