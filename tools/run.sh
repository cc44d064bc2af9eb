#!/bin/sh
# Installs the built executable and its links into a staging root and starts
# the system there: booted in a sandbox when the boot script is present,
# otherwise the shell of the staging root.
set -e
build=${1:-build}
root="$build/rootfs"
if [ -x tools/boot-sandbox.sh ]; then
	exec tools/boot-sandbox.sh "$build"
fi
rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --prefix / >/dev/null
echo "Plexora installed in $root"
exec env PATH="$PWD/$root/bin:$PWD/$root/sbin:$PWD/$root/usr/bin:$PWD/$root/usr/sbin" "$root/bin/sh"
