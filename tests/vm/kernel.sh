#!/usr/bin/env bash
# Prepares Debian's own amd64 kernel for the virtual machine and prints the folder that holds it:
#   kernel       the kernel QEMU boots: uncompressed when it can be unpacked from the package's
#                bzImage (it boots in less than half the time), the bzImage otherwise
#   modules/     the .ko files of the modules named on the command line and of everything they
#                depend on (from the package's own modules.dep, never the host's)
#   load-order   those files' names in the order they must be loaded
#   version      the kernel's release string
# The package is downloaded once into CACHE/downloads; what is taken out of it is kept in
# CACHE/kernel/<package>-<hash of the module list>/, so a rerun does neither again.
#
# usage: kernel.sh CACHE MODULE...
set -euo pipefail

cache=$(realpath -m "$1")
shift
modules=("$@")
mkdir -p "$cache/downloads" "$cache/kernel"

log="$cache/kernel-prepare.log"
: >"$log"
fail() {
  echo "kernel.sh: $*" >&2
  echo "kernel.sh: the commands' output is in $log" >&2
  exit 1
}

# The linux-image-6.1.0-N-amd64 package the distribution's kernel metapackage currently depends
# on; failing that, the newest one apt knows.
kernel_package() {
  local name
  name=$(apt-cache depends linux-image-amd64 2>>"$log" |
    sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n1)
  [ -n "$name" ] ||
    name=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>>"$log" |
      cut -d' ' -f1 | sort -V | tail -n1)
  echo "$name"
}

# A package already downloaded is used as it is: the suite does not chase kernel updates.
deb=$(find "$cache/downloads" -maxdepth 1 -name 'linux-image-6.1.0-*-amd64_*_amd64.deb' | sort -V |
  tail -n1)
if [ -z "$deb" ]; then
  package=$(kernel_package)
  if [ -z "$package" ]; then
    apt-get update -q >>"$log" 2>&1 || true
    package=$(kernel_package)
  fi
  [ -n "$package" ] || fail "apt offers no linux-image-6.1.0-*-amd64 package"
  echo "downloading $package (about 70 MB, once)" >&2
  partial="$cache/downloads/partial"
  rm -rf "$partial"
  mkdir -p "$partial"
  # apt hands the download to its unprivileged user when it can write the folder.
  chmod 777 "$partial"
  (cd "$partial" && apt-get download -q "$package") >>"$log" 2>&1 || fail "apt-get download failed"
  mv "$partial"/*.deb "$cache/downloads/"
  rm -rf "$partial"
  deb=$(find "$cache/downloads" -maxdepth 1 -name "${package}_*_amd64.deb" | head -n1)
fi

key=$(printf '%s\n' "$(basename "$deb")" "${modules[@]}" | sha256sum | cut -c1-12)
out="$cache/kernel/$(basename "$deb" .deb)-$key"
if [ -f "$out/ready" ]; then
  echo "$out"
  exit 0
fi

rm -rf "$out" "$out.tree"
mkdir -p "$out/modules" "$out.tree"
dpkg -x "$deb" "$out.tree" >>"$log" 2>&1 || fail "dpkg -x $deb failed"
version=$(basename "$(find "$out.tree/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n1)")
[ -n "$version" ] || fail "no lib/modules/<version> in $deb"
depmod -b "$out.tree" "$version" >>"$log" 2>&1 || fail "depmod failed"
moddir="$out.tree/lib/modules/$version"

# modules.dep lines are "path: dependency paths", the dependencies in the order modprobe would
# remove them, so they load in reverse. Names compare with - and _ taken as the same.
normalise() { tr - _ <<<"$1"; }
declare -A loaded=()
order=()
add_module_file() {
  local path=$1 base
  base=$(basename "$path")
  [ -n "${loaded[$base]:-}" ] && return 0
  local dependencies
  dependencies=$(awk -v p="$path" -F': *' '$1 == p { print $2 }' "$moddir/modules.dep")
  local dependency
  for dependency in $(tr ' ' '\n' <<<"$dependencies" | tac); do
    add_module_file "$dependency"
  done
  loaded[$base]=1
  cp "$moddir/$path" "$out/modules/$base"
  order+=("$base")
}
for module in "${modules[@]}"; do
  wanted=$(normalise "$module")
  path=$(awk -F: -v wanted="$wanted" '{
    name = $1; sub(/.*\//, "", name); sub(/\.ko$/, "", name); gsub(/-/, "_", name)
    if (name == wanted) { print $1; exit }
  }' "$moddir/modules.dep")
  if [ -z "$path" ]; then
    # Built into the kernel: nothing to load.
    tr - _ <"$moddir/modules.builtin" | grep -q "/$wanted.ko\$" ||
      fail "kernel $version has no module $module"
    continue
  fi
  add_module_file "$path"
done
printf '%s\n' "${order[@]}" >"$out/load-order"
echo "$version" >"$out/version"

# The bzImage carries the kernel as an xz stream: unpack it (as the kernel tree's extract-vmlinux
# does) and keep it if it is an ELF image QEMU can enter directly (it has the PVH entry note).
bzimage="$out.tree/boot/vmlinuz-$version"
[ -f "$bzimage" ] || fail "no boot/vmlinuz-$version in $deb"
cp "$bzimage" "$out/kernel"
for offset in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bzimage" | cut -d: -f1); do
  tail -c +"$((offset + 1))" "$bzimage" | xz -dcq >"$out/vmlinux" 2>/dev/null || true
  if [ "$(head -c4 "$out/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] &&
    readelf -n "$out/vmlinux" 2>/dev/null | grep -q 'Xen.*(0x00000012)'; then
    mv "$out/vmlinux" "$out/kernel"
    break
  fi
done
rm -f "$out/vmlinux"
rm -rf "$out.tree"
touch "$out/ready"
echo "$out"
