#!/bin/sh
# Runs a program built for the device's processor under qemu-user, in a
# user namespace of its own in which every program of that processor runs
# under the emulator, whoever starts it: the shell's children, init's
# services, links of the multi-call executable started by the kernel.
#   sh tools/emulate.sh [--host] mips|mipsel SYSROOT PROGRAM [ARGUMENT...]
# With --host, PROGRAM is a program of this machine (unshare, a sandbox's
# boot script) run in such a namespace.
# The namespace maps every user and group to itself and gets a binfmt_misc
# instance of its own, so the registration is seen by nothing outside it;
# its mount namespace lays the cross C library where the emulator looks
# for it by default, so a cleared environment does not lose it.
# Started without root, or where the kernel keeps binfmt_misc global, it
# falls back to plain `qemu-ARCH -L SYSROOT PROGRAM`.
host=
if [ "$1" = --host ]; then
	host=1
	shift
fi
arch=$1 sysroot=$2
shift 2
qemu=$(command -v "qemu-$arch") || { echo "emulate.sh: qemu-$arch not found" >&2; exit 127; }
case $arch in
mips) # 32-bit big-endian, executable or position-independent
	magic='\x7fELF\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x08'
	mask='\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xfe\xff\xff' ;;
mipsel)
	magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x08\x00'
	mask='\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\xfe\xff\xff\xff' ;;
*) echo "emulate.sh: unknown processor '$arch'" >&2; exit 2 ;;
esac

plain() {
	[ -n "$host" ] && exec "$@"
	exec "$qemu" -L "$sysroot" "$@"
}
[ "$(id -u)" = 0 ] || plain "$@"
command -v unshare >/dev/null || plain "$@"

# The emulator, under a name that makes it keep the program's argv[0]
# (the kernel passes it along for the P flag).  The work directory goes
# as soon as the namespace is set up: the registration holds the emulator
# open, and the overlay's layers live on a file system of the namespace.
work=$(mktemp -d "${TMPDIR:-/tmp}/px-emulate.XXXXXX") || exit 1
ln -s "$qemu" "$work/qemu-$arch-binfmt-P"
mkdir "$work/t"
mkfifo "$work/ready" "$work/go" "$work/done"
# The maps of a user namespace are written from outside it.  The helper
# that writes them holds none of the caller's descriptors and gives up
# after a minute (a launcher killed during its set-up never answers), and
# the work directory goes either way.
launcher=$$
(
	timeout 60 sh -c '
		read -r _ <"$1/ready" || exit 1
		if echo "0 0 4294967295" >/proc/$2/uid_map &&
			echo "0 0 4294967295" >/proc/$2/gid_map; then
			echo ok >"$1/go"
		else
			echo no >"$1/go"
		fi
		read -r _ <"$1/done"' maps "$work" "$launcher"
	rm -rf "$work"
) </dev/null >/dev/null 2>&1 &
exec unshare --user --mount --propagation private -- /bin/sh -c '
work=$1 arch=$2 magic=$3 mask=$4 qemu=$5 sysroot=$6 host=$7
shift 7
echo >"$work/ready"
read -r ok <"$work/go"
run() {
	echo >"$work/done"
	[ -n "$host" ] && exec "$@"
	exec "$qemu" -L "$sysroot" "$@"
}
set_up() {
	[ "$ok" = ok ] &&
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
	mount -t tmpfs -o mode=755 tmpfs "$work/t" &&
	mkdir -p "$work/t/upper/qemu-binfmt" "$work/t/ovl" &&
	ln -s "$sysroot" "$work/t/upper/qemu-binfmt/$arch" &&
	mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/t/upper,workdir=$work/t/ovl" /etc &&
	# F: the emulator is opened now; P: argv[0] kept; C: a set-user-id
	# or set-group-id program gets its own ids, as on the device.
	printf "%s" ":px-$arch:M::$magic:$mask:$work/qemu-$arch-binfmt-P:FPC" \
		>/proc/sys/fs/binfmt_misc/register
} 2>/dev/null
set_up && export PLEXORA_BINFMT=1
run "$@"
' emulate "$work" "$arch" "$magic" "$mask" "$qemu" "$sysroot" "$host" "$@"
