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
cp -R "$here/tools/rootfs/." "$root/"
sh "$here/tools/stage-account.sh" "$root"
if [ -n "$inittab" ]; then
	cp "$inittab" "$root/etc/inittab"
fi
for d in dev proc tmp root var/log var/run; do
	mkdir -p "$root/$d"
done
