#!/bin/sh
# Makes the staged root of a MIPS build (tools/stage-root.sh) a real MIPS
# root, for a machine or sandbox whose MIPS programs run under the
# user-mode emulator: every program and library of this machine's processor
# goes, and the dynamic loader and the libraries the executable needs (with
# what those need in turn) come from the cross C library into /lib.
# A root that is not a MIPS build's is left as it is.
#
#   tools/vm-mips-root.sh BUILD_DIR ROOT
#
# Exits 0 having made a MIPS root, printing the processor's name (mips, or
# mipsel for a little-endian build), 1 on an error, 3 when BUILD_DIR is not a
# MIPS build.  VM_SYSROOT is the cross C library (default
# /usr/mips-linux-gnu or /usr/mipsel-linux-gnu).
set -e
[ $# = 2 ] || { echo "usage: vm-mips-root.sh BUILD_DIR ROOT" >&2; exit 2; }
build=$1
root=$2
# The ELF identification and machine of the executable: "7f454c46 01 02
# ... 0008" is 32-bit, big-endian, MIPS; "01 01 ... 0800" little-endian.
case $(od -An -tx1 -N20 "$build/plexora" | tr -d ' \n') in
7f454c460102*0008) arch=mips ;;
7f454c460101*0800) arch=mipsel ;;
*) exit 3 ;;
esac
sysroot=${VM_SYSROOT:-/usr/$arch-linux-gnu}

find "$root" -type f | while read -r f; do
	if [ "$(od -An -tx1 -j18 -N2 "$f" 2>/dev/null | tr -d ' ')" = 3e00 ] &&
		[ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = 177ELF ]; then
		rm -f "$f"
	fi
done
find "$root" -depth -type d -empty -path "$root/lib*" -exec rmdir {} \;

needed() {
	readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
mkdir -p "$root/lib"
interp=$(readelf -lW "$build/plexora" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
want="${interp##*/} $(needed "$build/plexora")"
while [ -n "$want" ]; do
	next=
	for lib in $want; do
		[ -e "$root/lib/$lib" ] && continue
		src=$sysroot/lib/$lib
		[ -r "$src" ] || { echo "vm-mips-root: no $lib in $sysroot/lib" >&2; exit 1; }
		cp -L "$src" "$root/lib/$lib"
		next="$next $(needed "$src")"
	done
	want=$next
done
echo "$arch"
