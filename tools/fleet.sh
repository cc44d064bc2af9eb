#!/bin/sh
# A fleet of gateways on one machine: a lab network namespace with a
# bridge, a management namespace on it running rsyslog as the central log
# receiver, and N gateways, each Plexora's init as process 1 of its own PID,
# mount, UTS and network namespaces, with a veth onto the bridge and the
# staged root shared read-only under a small writable overlay of its own.
# Each gateway brings up its interface with Plexora's ifconfig and route,
# logs to the receiver with syslogd -R and serves telnet log-ins through
# inetd and telnetd.  Addresses are 10.77.0.0/16, inside these namespaces
# only; nothing routes off the machine.
#
#   tools/fleet.sh up N [BUILD_DIR]     bring up N gateways (at most 4000)
#   tools/fleet.sh run COMMAND          log in to every gateway, run COMMAND,
#                                       print each one's answer
#   tools/fleet.sh status               gateways up, log lines received
#   tools/fleet.sh stop                 power every gateway off through its
#                                       own poweroff and remove everything
#
# FLEET_ID names the namespaces and the state (default pxfleet), so two
# fleets can stand side by side; FLEET_DIR holds the state (default
# /tmp/FLEET_ID).  PLEXORA_PASSWORD chooses the log-in password of the
# gateways' "admin" account (default: made up at random, kept in the state
# directory, readable by root only).  Needs root.
#
# A MIPS build's gateways run under the user-mode emulator: each starts
# through PLEXORA_EMULATE_WRAPPER (default tools/emulate.sh --host mips
# /usr/mips-linux-gnu), a user namespace of its own where every MIPS
# program runs under qemu-mips, on a real MIPS root (tools/vm-mips-root.sh).
# Its network namespace is made inside that user namespace, so that its
# root may configure it, and its end of the veth pair is moved in from here.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
id=${FLEET_ID:-pxfleet}
state=${FLEET_DIR:-/tmp/$id}
lab=$id-lab
mgmt=$id-mgmt

die() { echo "fleet: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (namespaces, mounts)"
# The id names namespaces and the state directory, and the state directory
# is removed by stop: only plain names, and only a directory up made.
case $id in
*[!a-z0-9-]* | "" | -*) die "FLEET_ID must be letters, digits and '-': '$id'" ;;
esac
[ "${#id}" -le 20 ] || die "FLEET_ID is longer than 20 characters"
case $state in /?*) ;; *) die "FLEET_DIR must be an absolute path" ;; esac
marker=$state/.plexora-fleet

addr_of() {   # gateway number (1...) -> 10.77.X.Y
	n=$(( $1 + 1 ))
	echo "10.77.$(( n / 250 )).$(( n % 250 + 2 ))"
}

# Waits until a command succeeds, for at most $1 seconds.
wait_for() {
	limit=$1; shift
	end=$(( $(date +%s) + limit ))
	until "$@" >/dev/null 2>&1; do
		[ "$(date +%s)" -lt "$end" ] || return 1
		sleep 0.1
	done
}

receiver_listening() {
	ip netns exec "$mgmt" ss -uln | grep -q '10.77.0.1:514'
}

# A process this script started: its pid and its start time, so that a pid
# passed on to another process after it ended is never signalled.
start_time() {
	sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $20 }'
}
remember() {
	echo "$1 $(start_time "$1")" > "$2"
}
# The pid in the file, when that process still runs; empty otherwise.
alive() {
	[ -r "$1" ] || return 1
	read -r pid started < "$1" || return 1
	[ -n "$pid" ] && [ "$(start_time "$pid")" = "$started" ] && echo "$pid"
}

gateway_inner() {   # the script each gateway's process 1 runs before init
	cat <<'EOF'
set -e
gw=$1 root=$2 upper=$3 work=$4 mnt=$5
mount -t overlay -o "lowerdir=$root,upperdir=$upper,workdir=$work" overlay "$mnt"
mount -t proc proc "$mnt/proc"
mount -t tmpfs -o mode=755 dev "$mnt/dev"
for n in null zero full random urandom tty; do
	: > "$mnt/dev/$n"
	mount --bind "/dev/$n" "$mnt/dev/$n"
done
: > "$mnt/dev/console"
mount --bind /dev/null "$mnt/dev/console"
mkdir "$mnt/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$mnt/dev/pts"
ln -s pts/ptmx "$mnt/dev/ptmx"
ln -s /proc/self/fd "$mnt/dev/fd"
for d in tmp var/log var/run; do
	mount -t tmpfs tmpfs "$mnt/$d"
done
hostname "$gw"
# Under emulation the interface is moved in from outside once the
# namespace exists.
tries=0
until ip link show eth0 >/dev/null 2>&1; do
	tries=$((tries + 1))
	[ $tries -le 1200 ] || { echo "no eth0 in the gateway's network namespace" >&2; exit 1; }
	sleep 0.05
done
exec chroot "$mnt" /sbin/init
EOF
}

up() {
	count=${1:?usage: fleet.sh up N [BUILD_DIR]}
	build=${2:-$here/build}
	case $count in ''|*[!0-9]*) die "N must be a number" ;; esac
	[ "$count" -ge 1 ] && [ "$count" -le 4000 ] || die "N must be from 1 to 4000"
	[ -x "$build/plexora" ] || die "$build/plexora is not built"
	command -v rsyslogd >/dev/null || die "rsyslogd is missing (Debian package rsyslog)"
	# Made here and now, not followed through anything already there.
	mkdir -m 700 "$state" 2>/dev/null || die "$state exists already (a fleet '$id' up? stop it first)"
	echo "$id" > "$marker"
	mkdir "$state/gw"
	started=$(date +%s.%N)

	password=${PLEXORA_PASSWORD:-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}
	printf '%s\n' "$password" > "$state/password"
	chmod 600 "$state/password"
	PLEXORA_PASSWORD=$password sh "$here/tools/stage-root.sh" "$build" "$state/root" >/dev/null
	emulated=0
	arch=$(sh "$here/tools/vm-mips-root.sh" "$build" "$state/root") || emulated=$?
	case $emulated in
	0)
		emulated=1
		echo "${PLEXORA_EMULATE_WRAPPER:-sh $here/tools/emulate.sh --host $arch /usr/$arch-linux-gnu}" > "$state/wrapper"
		# The wrapper registers the qemu-$arch it finds on the search path;
		# in a root without this machine's libraries only a static one
		# can start.
		command -v "qemu-$arch-static" >/dev/null || die "qemu-$arch-static is missing (Debian package qemu-user-static)"
		mkdir "$state/bin"
		ln -s "$(command -v "qemu-$arch-static")" "$state/bin/qemu-$arch"
		;;
	3) emulated= ;;
	*) die "cannot make the MIPS root" ;;
	esac
	# The gateways' own start-up and services.
	cat > "$state/root/etc/inittab" <<'EOF'
::sysinit:/etc/init.d/rcS
::shutdown:/bin/sync
EOF
	cat > "$state/root/etc/inetd.conf" <<'EOF'
23	stream	tcp	nowait	root	/usr/sbin/telnetd	telnetd
EOF
	cat > "$state/root/etc/init.d/rcS" <<'EOF'
#!/bin/sh
# A fleet gateway: its address and the log host come from /etc/gateway.
. /etc/gateway
/sbin/ifconfig lo 127.0.0.1 up
/sbin/ifconfig eth0 "$ADDRESS" netmask 255.255.0.0 up
/sbin/route add default gw 10.77.0.1
/sbin/syslogd -R 10.77.0.1:514 -L
/usr/sbin/inetd
/usr/bin/logger -t fleet "gateway $NAME up at $ADDRESS"
EOF
	chmod 755 "$state/root/etc/init.d/rcS"
	gateway_inner > "$state/inner.sh"

	# The lab and the management namespace with the central receiver.
	ip netns add "$lab"
	ip -n "$lab" link set lo up
	ip -n "$lab" link add br0 type bridge
	ip -n "$lab" link set br0 up
	ip netns add "$mgmt"
	ip -n "$mgmt" link set lo up
	ip link add "$id-m0" netns "$lab" type veth peer name eth0 netns "$mgmt"
	ip -n "$lab" link set "$id-m0" master br0 up
	ip -n "$mgmt" addr add 10.77.0.1/16 dev eth0
	ip -n "$mgmt" link set eth0 up
	mkdir -p "$state/rsyslog"
	cat > "$state/rsyslog.conf" <<EOF
global(workDirectory="$state/rsyslog")
module(load="imudp")
input(type="imudp" address="10.77.0.1" port="514")
template(name="fleet" type="string" string="%fromhost-ip% %syslogtag%%msg%\n")
*.* action(type="omfile" file="$state/central.log" template="fleet")
EOF
	: > "$state/central.log"
	ip netns exec "$mgmt" rsyslogd -n -f "$state/rsyslog.conf" -i "$state/rsyslog.pid" \
		</dev/null >"$state/rsyslog.out" 2>&1 &
	remember $! "$state/rsyslog.ppid"
	wait_for 20 receiver_listening || die "rsyslog did not start"

	i=1
	while [ "$i" -le "$count" ]; do
		gw=gw$i
		d=$state/gw/$gw
		mkdir -p "$d/upper/etc" "$d/work" "$d/mnt"
		printf 'NAME=%s\nADDRESS=%s\n' "$gw" "$(addr_of "$i")" > "$d/upper/etc/gateway"
		if [ -z "$emulated" ]; then
			ip netns add "$id-$gw"
			ip link add "$id-v$i" netns "$lab" type veth peer name eth0 netns "$id-$gw"
			ip -n "$lab" link set "$id-v$i" master br0 up
			ip netns exec "$id-$gw" unshare --pid --fork --kill-child --mount --uts --propagation private \
				sh "$state/inner.sh" "$gw" "$state/root" "$d/upper" "$d/work" "$d/mnt" \
				</dev/null >"$d/console" 2>&1 &
			remember $! "$d/pid"
		else
			# shellcheck disable=SC2046
			PATH=$state/bin:$PATH $(cat "$state/wrapper") unshare --net --pid --fork --kill-child --mount --uts --propagation private \
				sh "$state/inner.sh" "$gw" "$state/root" "$d/upper" "$d/work" "$d/mnt" \
				</dev/null >"$d/console" 2>&1 &
			remember $! "$d/pid"
		fi
		i=$(( i + 1 ))
	done
	# The emulated gateways' interfaces, into each network namespace once
	# the gateway's unshare has made it.
	i=1
	while [ -n "$emulated" ] && [ "$i" -le "$count" ]; do
		pid=$(alive "$state/gw/gw$i/pid") || die "gateway gw$i ended at once: $(cat "$state/gw/gw$i/console")"
		wait_for 60 own_network "$pid" || die "gateway gw$i made no network namespace"
		ip link add "$id-v$i" netns "$lab" type veth peer name eth0 netns "$pid"
		ip -n "$lab" link set "$id-v$i" master br0 up
		i=$(( i + 1 ))
	done
	echo "$count" > "$state/count"
	echo "$started" > "$state/started"
	echo "fleet: $count gateways starting (state in $state)"
}

# Whether the process is in a network namespace other than this script's.
own_network() {
	ns=$(readlink "/proc/$1/ns/net") && [ "$ns" != "$(readlink /proc/$$/ns/net)" ]
}

# The host's process id of gateway N's init (process 1 inside).
init_pid() {
	ppid=$(alive "$state/gw/gw$1/pid") || return 0
	# unshare's child in the new PID namespace is the gateway's process 1
	# (an emulated gateway's unshare also has its wrapper's ended helper).
	outer=$(readlink "/proc/$ppid/ns/pid") || return 0
	for child in $(cat "/proc/$ppid/task/$ppid/children" 2>/dev/null); do
		ns=$(readlink "/proc/$child/ns/pid" 2>/dev/null) || continue
		[ "$ns" != "$outer" ] && { echo "$child"; return 0; }
	done
}

run() {
	[ -e "$state/count" ] || die "no fleet '$id' is up"
	count=$(cat "$state/count")
	hosts=""
	i=1
	while [ "$i" -le "$count" ]; do
		hosts="$hosts gw$i=$(addr_of "$i")"
		i=$(( i + 1 ))
	done
	# shellcheck disable=SC2086
	ip netns exec "$mgmt" python3 "$here/tools/fleet-telnet.py" --user admin \
		--password-file "$state/password" --command "$*" ${FLEET_TIMEOUT:+--timeout "$FLEET_TIMEOUT"} $hosts
}

status() {
	[ -e "$state/count" ] || die "no fleet '$id' is up"
	count=$(cat "$state/count")
	up=0
	i=1
	while [ "$i" -le "$count" ]; do
		alive "$state/gw/gw$i/pid" >/dev/null && up=$(( up + 1 ))
		i=$(( i + 1 ))
	done
	echo "gateways running: $up of $count"
	echo "log lines received: $(wc -l < "$state/central.log")"
	echo "start-up lines received: $(grep -c 'fleet: gateway gw[0-9]* up at' "$state/central.log" || true)"
}

# Memory of every gateway: the proportional set size of all the processes
# in its PID namespace, in kB, one "gwN KB" line each.
pss() {
	[ -e "$state/count" ] || die "no fleet '$id' is up"
	count=$(cat "$state/count")
	i=1
	while [ "$i" -le "$count" ]; do
		pid=$(init_pid "$i")
		[ -n "$pid" ] && echo "gw$i $(readlink "/proc/$pid/ns/pid")"
		i=$(( i + 1 ))
	done > "$state/pidns"
	namespaces=" $(awk '{ printf "%s ", $2 }' "$state/pidns")"
	for p in /proc/[0-9]*; do
		ns=$(readlink "$p/ns/pid" 2>/dev/null) || continue
		case $namespaces in *" $ns "*) ;; *) continue ;; esac
		echo "$ns $(awk '/^Pss:/ { print $2 }' "$p/smaps_rollup" 2>/dev/null)"
	done | awk -v map="$state/pidns" '
		BEGIN { while ((getline line < map) > 0) { split(line, f, " "); gw[f[2]] = f[1] } }
		{ kb[$1] += $2 }
		END { for (ns in gw) print gw[ns], kb[ns] + 0 }' | sort -V
}

stop() {
	[ -f "$marker" ] && [ "$(cat "$marker")" = "$id" ] || die "no fleet '$id' is up (no $marker)"
	count=$(cat "$state/count" 2>/dev/null || echo 0)
	i=1
	while [ "$i" -le "$count" ]; do
		pid=$(init_pid "$i")
		# Its own poweroff, inside its own namespaces (an emulated one's
		# user namespace too: MIPS programs run there).
		user=
		[ -e "$state/wrapper" ] && user=--user
		[ -n "$pid" ] && nsenter --target "$pid" $user --pid --mount --uts --net --root --wd=/ \
			/sbin/poweroff >/dev/null 2>&1 &
		i=$(( i + 1 ))
	done
	wait_gateways() {
		i=1
		while [ "$i" -le "$count" ]; do
			alive "$state/gw/gw$i/pid" >/dev/null && return 1
			i=$(( i + 1 ))
		done
		return 0
	}
	if ! wait_for 60 wait_gateways; then
		echo "fleet: some gateways did not power off; ending them" >&2
		i=1
		while [ "$i" -le "$count" ]; do
			pid=$(alive "$state/gw/gw$i/pid") && kill -KILL "$pid" 2>/dev/null || true
			i=$(( i + 1 ))
		done
		wait_for 20 wait_gateways || true
	fi
	wait
	if pid=$(alive "$state/rsyslog.ppid"); then
		kill "$pid" 2>/dev/null || true
		receiver_gone() { ! alive "$state/rsyslog.ppid" >/dev/null; }
		wait_for 10 receiver_gone || kill -KILL "$pid" 2>/dev/null || true
	fi
	i=1
	while [ "$i" -le "$count" ]; do
		ip netns delete "$id-gw$i" 2>/dev/null || true
		i=$(( i + 1 ))
	done
	ip netns delete "$mgmt" 2>/dev/null || true
	ip netns delete "$lab" 2>/dev/null || true
	rm -rf "$state"
	echo "fleet: stopped"
}

case ${1:-} in
up) shift; up "$@" ;;
run) shift; run "$@" ;;
status) status ;;
pss) pss ;;
stop) stop ;;
*) echo "usage: fleet.sh up N [BUILD_DIR] | run COMMAND | status | stop" >&2; exit 2 ;;
esac
