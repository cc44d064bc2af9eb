#!/bin/sh
# Unpacks the kernel a virtual machine boots.  A distribution's kernel image
# is compressed and unpacks itself at boot, which under emulation (no KVM)
# takes several seconds; its uncompressed ELF image starts at once through
# the PVH entry that qemu offers.  Without a known compression, or without a
# PVH entry, the image is used as it is.
#
#   tools/vm-kernel.sh IMAGE OUT
#
# OUT is written only when IMAGE is newer.
set -e
[ $# = 2 ] || { echo "usage: vm-kernel.sh IMAGE OUT" >&2; exit 2; }
image=$1
out=$2
[ -r "$image" ] || { echo "vm-kernel: cannot read $image" >&2; exit 1; }
[ -s "$out" ] && [ "$out" -nt "$image" ] && exit 0
mkdir -p "$(dirname "$out")"

# The first compressed stream in the image is the kernel: its offset and
# the program that unpacks it (trailing data after the stream is ignored).
unpacked=
for kind in 'xz \xfd7zXZ\x00' 'zstd \x28\xb5\x2f\xfd' 'gzip \x1f\x8b\x08'; do
	prog=${kind%% *}
	magic=${kind#* }
	command -v "$prog" >/dev/null 2>&1 || continue
	for off in $(LC_ALL=C grep -obUaP "$magic" "$image" | cut -d: -f1 | head -n 3); do
		tail -c +$((off + 1)) "$image" | "$prog" -dc 2>/dev/null > "$out.tmp" || true
		# An ELF executable with Xen's PVH entry note.
		if [ "$(head -c 4 "$out.tmp" | od -An -c | tr -d ' ')" = "177ELF" ] &&
			LC_ALL=C grep -qaF 'Xen' "$out.tmp"; then
			unpacked=1
			break 2
		fi
	done
done
if [ -n "$unpacked" ]; then
	mv "$out.tmp" "$out"
else
	rm -f "$out.tmp"
	cp "$image" "$out"
fi
