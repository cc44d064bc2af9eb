#!/bin/sh
# Packs Plexora's root file system as the initial RAM file system of a
# virtual machine (a cpio archive of the "newc" kind): the staged root of
# tools/stage-root.sh, the machine's own start-up files (tools/vm-rootfs),
# the kernel modules that VLANs, the dummy interface, the network card and
# the NFS client need, and the device nodes the kernel and init open before
# anything could make them.  Everything in the archive belongs to root.
#
#   tools/vm-initramfs.sh BUILD_DIR OUT [KERNEL_RELEASE]
#
# KERNEL_RELEASE defaults to that of the newest /boot/vmlinuz-*; its modules
# come from /lib/modules/KERNEL_RELEASE.  VM_ROOT stages elsewhere (default
# BUILD_DIR/vmroot); VM_INITTAB packs another /etc/inittab.
#
# A build for the device's processor (32-bit big-endian MIPS, or the
# little-endian variant) becomes a real MIPS root: its C library in /lib
# (from VM_SYSROOT, default /usr/mips-linux-gnu or /usr/mipsel-linux-gnu),
# the static user-mode emulator as /usr/bin/qemu-mips-binfmt-P (or
# qemu-mipsel-binfmt-P), and a first program of this machine's own
# processor as /init (tools/vm-binfmt-init.c, built here with VM_HOST_CC,
# default cc) that registers the emulator for MIPS programs and then starts
# /sbin/init as process 1.  The machine is started with rdinit=/init then.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: vm-initramfs.sh BUILD_DIR OUT [KERNEL_RELEASE]" >&2; exit 2; }
build=$1
out=$2
case $out in /*) ;; *) out=$PWD/$out ;; esac
release=$3
if [ -z "$release" ]; then
	kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
	release=${kernel#/boot/vmlinuz-}
fi
root=${VM_ROOT:-$build/vmroot}

sh "$here/tools/stage-root.sh" "$build" "$root" "${VM_INITTAB:-}"
cp -R "$here/tools/vm-rootfs/." "$root/"
mkdir -p "$root/sys" "$root/dev/pts" "$root/mnt"

modules="8021q dummy e1000 nfs nfsv3"
status=0
arch=$(sh "$here/tools/vm-mips-root.sh" "$build" "$root") || status=$?
case $status in
0)
	emulator=/usr/bin/qemu-$arch-static
	[ -x "$emulator" ] || { echo "vm-initramfs: $emulator is missing (Debian package qemu-user-static)" >&2; exit 1; }
	mkdir -p "$root/usr/bin"
	cp "$emulator" "$root/usr/bin/qemu-$arch-binfmt-P"
	${VM_HOST_CC:-cc} -static -Os -s -Wall -Wextra -o "$root/init" "$here/tools/vm-binfmt-init.c"
	# Out of the kernel's way until /init has registered the emulator.
	if [ -L "$root/sbin/modprobe" ] || [ -e "$root/sbin/modprobe" ]; then
		mv "$root/sbin/modprobe" "$root/sbin/modprobe.held"
	fi
	modules="$modules binfmt_misc"
	;;
3) ;;
*) exit 1 ;;
esac

# The modules with everything they depend on, by the kernel's own
# dependency list; the copy's list names them by absolute path, the form
# older module tools read.  Compressed modules (newer kernels' .ko.xz) are
# unpacked: the system's module loader reads plain ELF objects.
src=/lib/modules/$release
if [ -n "$release" ] && [ -r "$src/modules.dep" ]; then
	dst=$root/lib/modules/$release
	mkdir -p "$dst"
	want=""
	for m in $modules; do
		line=$(grep -E "(^|/)$m\.ko(\.xz|\.zst|\.gz)?:" "$src/modules.dep" | head -n 1)
		[ -n "$line" ] || { echo "vm-initramfs: no module $m for $release" >&2; exit 1; }
		want="$want ${line%%:*} ${line#*:}"
	done
	for f in $(printf '%s\n' $want | sort -u); do
		mkdir -p "$dst/$(dirname "$f")"
		case $f in
		*.ko.xz) xz -dc "$src/$f" > "$dst/${f%.xz}" ;;
		*.ko.zst) zstd -qdc "$src/$f" > "$dst/${f%.zst}" ;;
		*.ko.gz) gzip -dc "$src/$f" > "$dst/${f%.gz}" ;;
		*) cp "$src/$f" "$dst/$f" ;;
		esac
	done
	for f in $(printf '%s\n' $want | sort -u); do
		grep "^$f:" "$src/modules.dep"
	done | sed -e "s|^|$src/|" -e "s| | $src/|g" -e 's/\.ko\.\(xz\|zst\|gz\)/.ko/g' > "$dst/modules.dep"
	cp "$src/modules.builtin" "$dst/" 2>/dev/null || true
else
	echo "vm-initramfs: no modules for kernel '$release' (/lib/modules/$release)" >&2
fi

# A newc header for an entry without data: name, mode (octal), device major
# and minor numbers.
node() {
	printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%s\0' \
		0 "$(printf '%d' "0$2")" 0 0 1 0 0 0 0 "$3" "$4" $((${#1} + 1)) 0 "$1"
	# The header (110 bytes) and the name end on a multiple of four.
	pad=$(((4 - (110 + ${#1} + 1) % 4) % 4))
	[ $pad = 0 ] || head -c $pad /dev/zero
}

mkdir -p "$(dirname "$out")"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$out.tmp"
{
	node dev/console 020600 5 1
	node dev/null 020666 1 3
	node dev/zero 020666 1 5
	node dev/full 020666 1 7
	node dev/random 020666 1 8
	node dev/urandom 020666 1 9
	node dev/kmsg 020644 1 11
	node dev/tty 020666 5 0
	node dev/ptmx 020666 5 2
	node dev/tty1 020620 4 1
	node dev/tty2 020620 4 2
	node dev/tty5 020620 4 5
	node dev/ttyS0 020660 4 64
	node dev/ttyS1 020660 4 65
	node TRAILER!!! 0 0 0
} >> "$out.tmp"
mv "$out.tmp" "$out"
