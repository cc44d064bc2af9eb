#!/bin/sh
# Builds Plexora, assembles a small root file system in the build tree and
# boots it: init runs as process 1 in new PID, mount and UTS namespaces (and a
# user namespace when not run as root), with this terminal as its console.
# "poweroff" or "reboot" inside ends the sandbox and returns here.  Nothing
# on the host changes: every mount is private to the sandbox.
#
#   tools/boot-sandbox.sh [--no-build] [BUILD_DIR]
#
# BOOT_ROOT puts the root file system elsewhere (default BUILD_DIR/rootfs);
# BOOT_INITTAB boots with another /etc/inittab.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build_it=1
if [ "$1" = "--no-build" ]; then
	build_it=
	shift
fi
build=${1:-build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
root=${BOOT_ROOT:-$build/rootfs}

if [ -n "$build_it" ]; then
	cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" -j"$(nproc)" --target plexora
fi
[ -x "$build/plexora" ] || { echo "boot-sandbox: $build/plexora is not built" >&2; exit 1; }

# The root file system: the executable and a link for every applet, the
# shared libraries it needs, and a small /etc.
sh "$here/tools/stage-root.sh" "$build" "$root" "$BOOT_INITTAB"

# A root for another processor (a MIPS build) boots under the emulator's
# wrapper (tools/emulate.sh --host), where the kernel starts qemu-user for
# every program of that processor, inside the root: the emulator's own
# libraries are bound in, read-only, where it looks for them.
elf_id() { od -An -tx1 -j4 -N2 "$1" | tr -d ' \n'; od -An -tx1 -j18 -N2 "$1" | tr -d ' \n'; }
emulator_dirs=
if [ "$(elf_id "$root/bin/plexora")" != "$(elf_id /bin/sh)" ]; then
	case $(elf_id "$root/bin/plexora") in
	01020008) arch=mips ;;
	01010800) arch=mipsel ;;
	*) arch=unknown ;;
	esac
	[ -n "$PLEXORA_BINFMT" ] && qemu=$(command -v "qemu-$arch") ||
		{ echo "boot-sandbox: $build/plexora is for another processor: boot it through tools/emulate.sh --host" >&2; exit 1; }
	emulator_dirs=$(ldd "$qemu" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
		sed 's|/[^/]*$||' | sort -u | tr '\n' ' ')
fi

# What this boot keeps for its own end: the host's pid of the sandbox's
# process 1, the console's pseudo-terminal, and init's own log (the
# sandbox's /dev/tty5), where init says what it was asked for.
state=$(mktemp -d "$build/boot-sandbox.XXXXXX")
: > "$state/tty5"

# Run inside the new namespaces, as their process 1, before init takes over.
# /proc is still the host's here, so /proc/self is the host's pid.
inner=$state/inner.sh
cat > "$inner" <<EOF
set -e
root='$root'
read -r host_pid rest < /proc/self/stat
echo "\$host_pid" > '$state/init.pid.new'
mv '$state/init.pid.new' '$state/init.pid'
console=\$(tty 2>/dev/null || true)
mount -t proc proc "\$root/proc"
mount -t tmpfs -o mode=755 dev "\$root/dev"
for n in null zero full random urandom tty; do
	: > "\$root/dev/\$n"
	mount --bind "/dev/\$n" "\$root/dev/\$n"
done
mkdir "\$root/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "\$root/dev/pts"
ln -s pts/ptmx "\$root/dev/ptmx"
ln -s /proc/self/fd "\$root/dev/fd"
if [ -n "\$console" ] && [ "\$console" != "not a tty" ]; then
	: > "\$root/dev/console"
	mount --bind "\$console" "\$root/dev/console"
fi
: > "\$root/dev/tty5"
mount --bind '$state/tty5' "\$root/dev/tty5"
for d in tmp var/log var/run; do
	mount -t tmpfs tmpfs "\$root/\$d"
done
for d in $emulator_dirs; do
	mkdir -p "\$root\$d"
	mount -o bind,ro "\$d" "\$root\$d"
done
hostname plexora
exec chroot "\$root" /sbin/init
EOF

ns="--pid --fork --kill-child --mount --uts --propagation private"
[ "$(id -u)" = 0 ] || ns="--user --map-root-user $ns"

# From here on every way out ends the sandbox: a signal to this script (a
# hang-up of the terminal, SIGTERM, SIGINT) is noted and handled below.
set +e
how=
trap 'how=hang-up' HUP
trap 'how=SIGTERM' TERM
trap 'how=SIGINT' INT

# The console should be a terminal that no other session owns, so that the
# shells inside get job control: a fresh pseudo-terminal that socat relays
# to this one when socat is there and this is a terminal, otherwise this
# terminal as it is.  Ctrl-] ends the relay and with it a stuck sandbox.
# unshare runs in a session of its own, so that only this script ends it,
# and as this script's child, so that every process of the sandbox is
# reaped by its own parent and none is left to the host.
relay=
saved=
if [ -t 0 ] && command -v socat >/dev/null 2>&1; then
	saved=$(stty -g)
	echo "Booting Plexora (ctrl-] leaves a stuck sandbox)..."
	exec 3<&0
	socat -,raw,echo=0,escape=0x1d "PTY,link=$state/console,sane" <&3 3<&- &
	relay=$!
	exec 3<&-
	i=0
	while [ ! -e "$state/console" ] && kill -0 "$relay" 2>/dev/null && [ $i -lt 100 ]; do
		sleep 0.05
		i=$((i + 1))
	done
	setsid -w unshare $ns sh "$inner" <"$state/console" >"$state/console" 2>&1 &
else
	exec 3<&0
	setsid -w unshare $ns sh "$inner" <&3 3<&- &
	exec 3<&-
fi
sandbox=$!
# Until the sandbox ends, the relay ends (ctrl-]) or a signal comes.
while [ -z "$how" ] && kill -0 "$sandbox" 2>/dev/null &&
	{ [ -z "$relay" ] || kill -0 "$relay" 2>/dev/null; }; do
	sleep 0.1
done

# The sandbox's process 1, once it has said who it is.  A pid that now
# belongs to another process (another start time) is not it.
init_pid=
init_start=
start_time() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
learn_init() {
	[ -z "$init_pid" ] && [ -s "$state/init.pid" ] || return 0
	init_pid=$(cat "$state/init.pid")
	init_start=$(start_time "$init_pid")
}
init_alive() { [ -n "$init_start" ] && [ "$(start_time "$init_pid")" = "$init_start" ]; }
learn_init
# A signal right at the start: the sandbox may still be on its way up.
i=0
while [ -n "$how" ] && [ -z "$init_pid" ] && kill -0 "$sandbox" 2>/dev/null && [ $i -lt 50 ]; do
	sleep 0.1
	learn_init
	i=$((i + 1))
done
pidns=
mntns=
if init_alive; then
	# Held open until the end, the namespaces cannot be freed and their
	# numbers cannot pass to another namespace meanwhile.
	command exec 4<"/proc/$init_pid/ns/pid" 5<"/proc/$init_pid/ns/mnt"
	pidns=$(readlink "/proc/$init_pid/ns/pid")
	mntns=$(readlink "/proc/$init_pid/ns/mnt")
	# Still running: the relay ended (ctrl-]) or this script was signalled.
	[ -n "$how" ] || how="left with ctrl-]"
	# The end of its process 1 ends every process of a PID namespace.
	kill -KILL "$init_pid" 2>/dev/null
elif kill -0 "$sandbox" 2>/dev/null; then
	# Not up yet: unshare takes its child with it.
	kill -KILL "$sandbox" 2>/dev/null
fi
while kill -0 "$sandbox" 2>/dev/null; do
	wait "$sandbox"
done
wait "$sandbox"
status=$?
if [ -n "$relay" ]; then
	kill -TERM "$relay" 2>/dev/null
	while kill -0 "$relay" 2>/dev/null; do
		wait "$relay"
	done
fi

# Every process of the sandbox gone, and with the last one its mount
# namespace and every mount in it.
in_sandbox() {
	[ -n "$pidns" ] || return 1
	find /proc/[0-9]*/ns -maxdepth 1 \( -lname "*[[]${pidns#pid:\[}" -o -lname "*[[]${mntns#mnt:\[}" \) \
		2>/dev/null | grep -q .
}
i=0
while { init_alive || in_sandbox; } && [ $i -lt 100 ]; do
	sleep 0.1
	i=$((i + 1))
done
left=
if init_alive || in_sandbox; then
	left=" (some of its processes are still running)"
fi
command exec 4<&- 5<&-

if [ -n "$saved" ]; then
	stty "$saved" 2>/dev/null
	echo
fi
asked=$(sed -n 's/.*Requesting system \([a-z]*\).*/\1/p' "$state/tty5" | tail -n 1)
rm -rf "$state"
if [ -z "$how" ]; then
	# The kernel ends a PID namespace whose init reboots with SIGHUP, and
	# one whose init halts or powers off with SIGINT; init's log says which.
	case $asked:$status in
	halt:*) how=halt ;;
	poweroff:*) how="power off" ;;
	reboot:*) how=reboot ;;
	*:129) how=reboot ;;
	*:130) how="power off" ;;
	esac
fi
case $how in
"") echo "Plexora sandbox ended (status $status)$left."; exit "$status" ;;
hang-up) echo "Plexora sandbox ended: hang-up of the terminal$left."; exit 129 ;;
SIGINT) echo "Plexora sandbox ended: SIGINT$left."; exit 130 ;;
SIGTERM) echo "Plexora sandbox ended: SIGTERM$left."; exit 143 ;;
*) echo "Plexora sandbox ended: $how$left."; [ -z "$left" ] ;;
esac
