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

# Run inside the new namespaces, as their process 1, before init takes over.
inner=$build/boot-inner.sh
cat > "$inner" <<EOF
set -e
root='$root'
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
for d in tmp var/log var/run; do
	mount -t tmpfs tmpfs "\$root/\$d"
done
hostname plexora
exec chroot "\$root" /sbin/init
EOF

ns="--pid --fork --kill-child --mount --uts --propagation private"
[ "$(id -u)" = 0 ] || ns="--user --map-root-user $ns"

# The console should be a terminal that no other session owns, so that the
# shells inside get job control: a relay through a fresh pseudo-terminal
# when socat is there and this is a terminal, otherwise this terminal as it
# is.  Ctrl-] leaves a stuck sandbox.
if [ -t 0 ] && command -v socat >/dev/null 2>&1; then
	saved=$(stty -g)
	echo "Booting Plexora (ctrl-] leaves a stuck sandbox)..."
	status=0
	socat -,raw,echo=0,escape=0x1d "SYSTEM:exec unshare $ns sh '$inner',pty,setsid,stderr,sane" || status=$?
	stty "$saved"
	echo
	[ $status = 0 ] && echo "Plexora sandbox ended."
else
	# shellcheck disable=SC2086
	unshare $ns sh "$inner" || status=$?
	if [ -t 0 ]; then stty sane; fi
fi
# The kernel ends a PID namespace whose init reboots with SIGHUP, and one
# whose init halts or powers off with SIGINT: both are a normal end.
case $status in
129) echo "Plexora sandbox ended: reboot."; status=0 ;;
130) echo "Plexora sandbox ended: power off."; status=0 ;;
esac
exit $status
