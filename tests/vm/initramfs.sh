#!/usr/bin/env bash
# Builds the test virtual machine's initramfs: busybox and tests/vm/init, the kernel's modules
# with their load order, the test programs in /tests, and the files the programs use (FILE...,
# such as a library they dlopen); with every shared library these load and the dynamic loader,
# each at the path it has here.
#
# usage: initramfs.sh OUTPUT KERNEL_DIR PROGRAM... [-- FILE...]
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

# "name => /path (address)" and "/path (address)": every absolute path ldd names.
copy_libraries_of() {
  local library
  for library in $(ldd "$1" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
}

# The programs run in the order given.
index=0
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  index=$((index + 1))
  cp "$1" "$root/tests/$(printf '%02d' "$index")-$(basename "$1")"
  copy_libraries_of "$1"
  shift
done
[ $# -gt 0 ] && shift
for file in "$@"; do
  path=$(realpath -s "$file")
  mkdir -p "$root$(dirname "$path")"
  cp -L "$file" "$root$path"
  copy_libraries_of "$file"
done

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$output"
rm -rf "$root"
