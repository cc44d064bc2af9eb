#!/bin/sh
# Builds Plexora and boots it as process 1 of a virtual machine: Debian's
# kernel under qemu-system-x86_64 (KVM where it works, emulation otherwise),
# the staged root of `make run` as the initial RAM file system, the serial
# console on this terminal.  "poweroff", "halt" or "reboot" inside ends the
# machine and returns here, saying which it was.  Nothing on the host
# changes: the machine has no network unless asked for, and then only
# qemu's user-mode one.
#
#   tools/vm.sh [--no-build] [--prepare] [BUILD_DIR]
#
# --prepare only makes BUILD_DIR/vm ready for the tests' machines (kernel,
# initramfs.cpio, accel) and boots nothing; where no machine can run, it
# says why in BUILD_DIR/vm/unavailable instead of failing.  A machine booted
# here gets an archive of its own (boot.cpio), so VM_INITTAB never reaches
# the tests'.
#
# VM_KERNEL boots another kernel image (default the newest /boot/vmlinuz-*),
# VM_INITTAB another /etc/inittab; VM_ACCEL=kvm|tcg forces the accelerator;
# VM_MEMORY is in megabytes (default 256); VM_APPEND adds to the kernel's
# command line; VM_QEMU_ARGS adds qemu options (e.g. "-nic user,model=e1000").
# A build for the device's processor (build-mips) boots the same way: its
# programs run under the user-mode emulator inside the machine
# (tools/vm-initramfs.sh says how).
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build_it=1
prepare=
while :; do
	case $1 in
	--no-build) build_it= ;;
	--prepare) prepare=1 ;;
	*) break ;;
	esac
	shift
done
build=${1:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
vm=$build/vm
mkdir -p "$vm"
rm -f "$vm/unavailable"

unavailable() {
	if [ -n "$prepare" ]; then
		echo "$1" > "$vm/unavailable"
		exit 0
	fi
	echo "vm: $1" >&2
	exit 1
}
command -v qemu-system-x86_64 >/dev/null 2>&1 ||
	unavailable "qemu-system-x86_64 is missing (Debian package qemu-system-x86)"
image=${VM_KERNEL:-$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)}
[ -n "$image" ] && [ -r "$image" ] ||
	unavailable "no readable kernel image /boot/vmlinuz-* (Debian package linux-image-amd64)"
release=${image##*/vmlinuz-}

if [ -n "$build_it" ]; then
	cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" -j"${JOBS:-$(nproc)}" --target plexora
fi
sh "$here/tools/vm-kernel.sh" "$image" "$vm/kernel"
if [ -n "$prepare" ]; then
	# The tests' archive has the root's own table, whatever VM_INITTAB says.
	VM_INITTAB='' VM_ROOT=$build/vmroot sh "$here/tools/vm-initramfs.sh" "$build" "$vm/initramfs.cpio" "$release"
	sh "$here/tools/vm-accel.sh" "$vm/kernel" "$vm/accel" >/dev/null
	# The program the kernel starts: a root for another processor has a
	# first program of this one that makes its programs run (rdinit).
	if [ -x "$build/vmroot/init" ]; then echo /init; else echo /sbin/init; fi > "$vm/rdinit"
	exit 0
fi
VM_ROOT=$build/vmroot-boot sh "$here/tools/vm-initramfs.sh" "$build" "$vm/boot.cpio" "$release"
rdinit=/sbin/init
[ -x "$build/vmroot-boot/init" ] && rdinit=/init
accel=${VM_ACCEL:-$(sh "$here/tools/vm-accel.sh" "$vm/kernel" "$vm/accel")}
cpu=
[ "$accel" = kvm ] && cpu="-cpu host"

log=$vm/console.log
trace=$vm/qemu.log
pidfile=$vm/qemu.pid
rm -f "$log" "$trace" "$pidfile" "$vm/halted"

# A halted kernel stops its processor and never tells qemu: when the
# console shows the kernel's last words of a halt, the machine is ended
# from here.
(
	while [ ! -s "$pidfile" ]; do sleep 0.2; done
	qpid=$(cat "$pidfile")
	while kill -0 "$qpid" 2>/dev/null; do
		if grep -q "reboot: System halted" "$log" 2>/dev/null; then
			: > "$vm/halted"
			kill "$qpid"
			break
		fi
		sleep 0.2
	done
) &
watcher=$!

echo "Booting Plexora in a virtual machine ($accel; ctrl-a x leaves a stuck one)..."
status=0
# shellcheck disable=SC2086
qemu-system-x86_64 -accel "$accel" $cpu -m "${VM_MEMORY:-256}" -nodefaults -no-user-config \
	-display none -no-reboot -pidfile "$pidfile" \
	-chardev "stdio,id=con,mux=on,signal=off,logfile=$log" -serial chardev:con \
	-mon chardev=con,mode=readline \
	-D "$trace" -trace qemu_system_shutdown_request \
	-kernel "$vm/kernel" -initrd "$vm/boot.cpio" \
	-append "console=ttyS0 rdinit=$rdinit panic=-1 no_timer_check quiet ${VM_APPEND:-}" \
	${VM_QEMU_ARGS:-} || status=$?
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
[ -t 0 ] && stty sane
echo

# How the machine ended: a guest power-off is a shutdown request qemu
# records; a guest reboot ends qemu (-no-reboot) without one; a halt never
# reaches qemu.  The kernel's own last line must agree.
last=$(grep -aoE "reboot: (Power down|Restarting system|System halted)|Kernel panic - not syncing" "$log" 2>/dev/null | tail -n 1)
if [ -e "$vm/halted" ] && [ "$last" = "reboot: System halted" ]; then
	echo "Plexora VM ended: halt."
	exit 0
fi
if [ $status = 0 ]; then
	if grep -q "qemu_system_shutdown_request reason=6" "$trace" 2>/dev/null; then
		[ "$last" = "reboot: Power down" ] && { echo "Plexora VM ended: power off."; exit 0; }
	elif [ "$last" = "reboot: Restarting system" ]; then
		echo "Plexora VM ended: reboot."
		exit 0
	elif [ "$last" = "Kernel panic - not syncing" ]; then
		echo "Plexora VM ended: kernel panic." >&2
		exit 1
	fi
fi
echo "Plexora VM ended: qemu status $status, console ended with '${last:-nothing known}' (see $log)." >&2
exit 1
