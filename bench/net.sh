#!/bin/sh
# Network applets side by side with their peers, in one run, inside network
# namespaces made here and removed on exit (nothing on the host changes):
#   - tftp get and put of a 50 MB file against tftpd-hpa on the namespace's
#     loopback, Plexora's client beside tftp-hpa's;
#   - ifconfig -a with 1,000 interfaces (500 veth pairs), beside net-tools;
#   - 2,000 echo requests 1 ms apart between two namespaces, beside iputils
#     ping with the same interval (and iputils' own flood mode for scale).
# Needs root.
#
#   bench/net.sh [path/to/plexora]
set -eu

PX=${1:-$(dirname "$0")/../build/plexora}
PX=$(readlink -f "$PX")
RUNS=${RUNS:-3}
[ -x "$PX" ] || { echo "no executable at $PX" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "net bench skipped: needs root for network namespaces"; exit 0; }

A=pxbench$$a
B=pxbench$$b
tmp=$(mktemp -d)
tftpd_pid=
cleanup() {
	[ -n "$tftpd_pid" ] && kill "$tftpd_pid" 2>/dev/null || true
	ip netns del "$A" 2>/dev/null || true
	ip netns del "$B" 2>/dev/null || true
	rm -rf "$tmp" "/etc/netns/$A" "/etc/netns/$B"
}
trap cleanup EXIT INT TERM

for ns in "$A" "$B"; do
	ip netns add "$ns"
	# Name lookups stay on the namespace's own loopback.
	mkdir -p "/etc/netns/$ns"
	echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
	ip -n "$ns" link set lo up
done
ip link add b0 netns "$A" type veth peer name b1 netns "$B"
ip -n "$A" addr add 10.91.0.1/24 dev b0
ip -n "$B" addr add 10.91.0.2/24 dev b1
ip -n "$A" link set b0 up
ip -n "$B" link set b1 up

now_ms() { date +%s%3N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Milliseconds for RUNS runs of a command, averaged.
average_ms() {
	start=$(now_ms)
	i=0
	while [ $i -lt "$RUNS" ]; do
		"$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
		i=$((i + 1))
	done
	echo $(( ($(now_ms) - start) / RUNS ))
}
in_a() { ip netns exec "$A" "$@"; }

# ---- tftp ----
if [ -x /usr/sbin/in.tftpd ] && command -v tftp >/dev/null; then
	mkdir "$tmp/srv" "$tmp/cli"
	chmod 777 "$tmp/srv"
	head -c 52428800 /dev/urandom >"$tmp/srv/big"
	chmod 644 "$tmp/srv/big"
	cp "$tmp/srv/big" "$tmp/cli/up"
	ip netns exec "$A" /usr/sbin/in.tftpd -L -4 --address 127.0.0.1:69 --secure --create "$tmp/srv" &
	tftpd_pid=$!
	i=0
	until in_a ss -uln | grep -q '127.0.0.1:69 '; do
		i=$((i + 1))
		[ $i -lt 100 ] || { echo "tftpd never listened" >&2; exit 1; }
		sleep 0.05
	done
	cd "$tmp/cli"
	ours=$(average_ms in_a "$PX" tftp -g -r big -l got 127.0.0.1)
	cmp -s got "$tmp/srv/big" || { echo "tftp: the file got differs" >&2; exit 1; }
	theirs=$(average_ms in_a tftp 127.0.0.1 -m octet -c get big got2)
	mb() { awk -v ms="$1" 'BEGIN { printf "%.1f", 50 * 1000 / ms }'; }
	echo "tftp get 50 MB: plexora ${ours} ms ($(mb "$ours") MB/s), tftp-hpa ${theirs} ms ($(mb "$theirs") MB/s), time ratio $(ratio "$ours" "$theirs")"
	ours=$(average_ms in_a "$PX" tftp -p -l up -r up1 127.0.0.1)
	theirs=$(average_ms in_a tftp 127.0.0.1 -m octet -c put up up2)
	echo "tftp put 50 MB: plexora ${ours} ms ($(mb "$ours") MB/s), tftp-hpa ${theirs} ms ($(mb "$theirs") MB/s), time ratio $(ratio "$ours" "$theirs")"
	cd /
	kill "$tftpd_pid"
	wait "$tftpd_pid" 2>/dev/null || true
	tftpd_pid=
else
	echo "tftp bench skipped: needs tftpd-hpa and tftp-hpa"
fi

# ---- ifconfig -a with 1,000 interfaces ----
i=0
while [ $i -lt 500 ]; do
	echo "link add x$i type veth peer name y$i"
	i=$((i + 1))
done >"$tmp/links"
ip -n "$B" -batch "$tmp/links"
count=$(ip netns exec "$B" ls /sys/class/net | wc -l)
if command -v ifconfig >/dev/null; then
	ours=$(RUNS=5 average_ms ip netns exec "$B" "$PX" ifconfig -a)
	theirs=$(RUNS=5 average_ms ip netns exec "$B" ifconfig -a)
	echo "ifconfig -a, $count interfaces: plexora ${ours} ms, net-tools ${theirs} ms, ratio $(ratio "$ours" "$theirs")"
else
	echo "ifconfig bench skipped: needs net-tools"
fi

# ---- echo requests 1 ms apart ----
# The applet's interval is in milliseconds (1 ms is its smallest), iputils'
# in seconds; both are quiet and print their round-trip summary.
if command -v ping >/dev/null; then
	start=$(now_ms)
	ours_line=$(in_a "$PX" ping -q -c 2000 -i 1 10.91.0.2 | grep round-trip)
	ours=$(( $(now_ms) - start ))
	start=$(now_ms)
	theirs_line=$(in_a ping -q -n -c 2000 -i 0.001 10.91.0.2 | grep rtt)
	theirs=$(( $(now_ms) - start ))
	start=$(now_ms)
	in_a ping -q -n -f -c 2000 10.91.0.2 >/dev/null
	flood=$(( $(now_ms) - start ))
	echo "ping 2000 requests 1 ms apart: plexora ${ours} ms ($ours_line), iputils ${theirs} ms ($theirs_line), ratio $(ratio "$ours" "$theirs"); iputils -f for scale ${flood} ms"
fi
