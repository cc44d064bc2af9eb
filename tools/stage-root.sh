#!/bin/sh
# Assembles Plexora's root file system from a build tree: the executable and
# a link for every applet, the shared libraries it needs, the small /etc of
# tools/rootfs and the empty directories the system mounts or writes on.
# The sandbox of `make run` and the virtual machine of `make vm` boot this
# same tree.
#
#   tools/stage-root.sh BUILD_DIR ROOT [INITTAB]
#
# ROOT is removed and made anew; INITTAB, when given, becomes /etc/inittab.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: stage-root.sh BUILD_DIR ROOT [INITTAB]" >&2; exit 2; }
build=$1
root=$2
inittab=$3
[ -x "$build/plexora" ] || { echo "stage-root: $build/plexora is not built" >&2; exit 1; }
case $root in
"" | / ) echo "stage-root: refusing to stage into '$root'" >&2; exit 1 ;;
esac

rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --prefix / >/dev/null

# An executable built for another processor (the device's MIPS) gets that
# processor's C library from the cross tool chain's root (STAGE_SYSROOT,
# default /usr/TRIPLET) in the root's own /lib, as on the device: the
# program interpreter and every library named as needed, recursively.
elf_id() { od -An -tx1 -j4 -N2 "$1" | tr -d ' \n'; od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'; }
triplet=
if [ "$(elf_id "$build/plexora")" != "$(elf_id /bin/sh)" ]; then
	case $(elf_id "$build/plexora") in
	01020008) triplet=mips-linux-gnu ;;
	01010800) triplet=mipsel-linux-gnu ;;
	*) echo "stage-root: $build/plexora is built for a processor this script does not know" >&2; exit 1 ;;
	esac
	sysroot=${STAGE_SYSROOT:-/usr/$triplet}
	readelf=$(command -v "$triplet-readelf" || command -v readelf) ||
		{ echo "stage-root: no $triplet-readelf to read $build/plexora" >&2; exit 1; }
	mkdir -p "$root/lib"
	interp=$("$readelf" -l "$build/plexora" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
	if [ -n "$interp" ]; then
		mkdir -p "$root$(dirname "$interp")"
		cp -L "$sysroot/lib/$(basename "$interp")" "$root$interp"
	fi
	# The libraries the executable loads itself, where the tool chain has them.
	pending=$build/plexora
	for extra in libtirpc.so.3 libcrypt.so.1; do
		if grep -q -a "$extra" "$build/plexora" && [ -e "$sysroot/lib/$extra" ]; then
			cp -L "$sysroot/lib/$extra" "$root/lib/$extra"
			pending="$pending $sysroot/lib/$extra"
			[ "$extra" != libtirpc.so.3 ] || [ ! -r /etc/netconfig ] || { mkdir -p "$root/etc"; cp /etc/netconfig "$root/etc/"; }
		fi
	done
	while [ -n "$pending" ]; do
		object=${pending%% *}
		[ "$object" = "$pending" ] && pending= || pending=${pending#* }
		for lib in $("$readelf" -d "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
			[ ! -e "$root/lib/$lib" ] || continue
			[ -e "$sysroot/lib/$lib" ] || { echo "stage-root: $lib, needed by $object, is not in $sysroot/lib" >&2; exit 1; }
			cp -L "$sysroot/lib/$lib" "$root/lib/$lib"
			pending="$pending $sysroot/lib/$lib"
		done
	done
fi
# The host's own libraries, for an executable of this machine.
if [ -z "$triplet" ]; then
# The shared libraries: those the executable is linked with, and the RPC
# client that NFS mounts load when they need it (with what it needs).
objects=$build/plexora
rpc=$(ldconfig -p 2>/dev/null | awk '$1 == "libtirpc.so.3" { print $NF; exit }')
if [ -n "$rpc" ] && grep -q -a libtirpc.so.3 "$build/plexora"; then
	objects="$objects $rpc"
	[ -r /etc/netconfig ] && mkdir -p "$root/etc" && cp /etc/netconfig "$root/etc/"
fi
# And the password hashing library that login loads.
crypt=$(ldconfig -p 2>/dev/null | awk '$1 == "libcrypt.so.1" { print $NF; exit }')
if [ -n "$crypt" ] && grep -q -a libcrypt.so.1 "$build/plexora"; then
	objects="$objects $crypt"
else
	crypt=
fi
for lib in $rpc $crypt $(ldd $objects 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u); do
	mkdir -p "$root$(dirname "$lib")"
	cp -L "$lib" "$root$lib"
done
fi
cp -R "$here/tools/rootfs/." "$root/"
sh "$here/tools/stage-account.sh" "$root"
if [ -n "$inittab" ]; then
	cp "$inittab" "$root/etc/inittab"
fi
for d in dev proc tmp root var/log var/run; do
	mkdir -p "$root/$d"
done
