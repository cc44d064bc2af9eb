#!/bin/sh
# Log-in and remote access, Plexora beside its peers in one run, inside a
# network namespace of its own (its loopback only):
#   - connections per second through inetd to the forking echo built-in
#     and to an external cat, against openbsd-inetd;
#   - bytes per second of a 50 MB cat through a telnet session, telnetd
#     against inetutils-telnetd (both started by Plexora's inetd).
# Prints each pair and the ratio (Plexora / peer; above 1 means Plexora is
# faster).  Needs root, openbsd-inetd and inetutils-telnetd.
#   sh bench/login.sh [path/to/plexora] [connections]
set -e
if [ "$1" != --inside ]; then
	px=$(readlink -f "${1:-build/plexora}")
	n=${2:-5000}
	load=$(dirname "$px")/bench/px_netload
	[ -x "$px" ] && [ -x "$load" ] || { echo "bench: $px or $load not built" >&2; exit 1; }
	[ "$(id -u)" = 0 ] || { echo "bench: needs root (network namespaces)" >&2; exit 1; }
	[ -x /usr/sbin/inetd ] && [ -x /usr/sbin/telnetd ] ||
		{ echo "bench: needs openbsd-inetd and inetutils-telnetd" >&2; exit 1; }
	exec unshare --net --mount --propagation private sh "$0" --inside "$px" "$n" "$load"
fi
px=$2
n=$3
load=$4
tmp=$(mktemp -d)
pids=
trap 'kill $pids 2>/dev/null; rm -rf "$tmp"' EXIT
ip link set lo up
for a in inetd telnetd; do ln -s "$px" "$tmp/$a"; done
# The output of the session: 50 MB of base64 text (no 255 byte, so neither
# server has anything to escape).
head -c 38000000 /dev/urandom | base64 > "$tmp/50mb"
bytes=$(wc -c < "$tmp/50mb")
printf '#!/bin/sh\nstty -echo\nexec /bin/cat %s\n' "$tmp/50mb" > "$tmp/session"
chmod +x "$tmp/session"

cat > "$tmp/px.conf" <<CONF
echo stream tcp nowait root internal
9001 stream tcp nowait nobody /bin/cat cat
2301 stream tcp nowait root $tmp/telnetd telnetd -l $tmp/session
2302 stream tcp nowait root /usr/sbin/telnetd telnetd -E $tmp/session
CONF
cat > "$tmp/peer.conf" <<CONF
echo stream tcp nowait root internal
9002 stream tcp nowait nobody /bin/cat cat
CONF

# Both serve echo on port 7, one after the other.
"$tmp/inetd" -f "$tmp/px.conf" &
pids="$pids $!"
i=0
until ss -ltn | grep -q ':7 ' && ss -ltn | grep -q ':2302 '; do
	i=$((i+1)); [ $i -lt 500 ] || { echo "bench: Plexora's inetd does not listen" >&2; exit 1; }; sleep 0.01
done
rate() { "$load" conns "$1" "$n" 50; }
px_echo=$(rate 7)
px_cat=$(rate 9001)
kill $pids; wait 2>/dev/null || true
pids=
i=0
while ss -ltn | grep -q ':7 '; do i=$((i+1)); [ $i -lt 500 ] || exit 1; sleep 0.01; done
/usr/sbin/inetd -i -R 100000000 "$tmp/peer.conf" &
pids="$pids $!"
until ss -ltn | grep -q ':7 ' && ss -ltn | grep -q ':9002 '; do
	i=$((i+1)); [ $i -lt 1000 ] || { echo "bench: openbsd-inetd does not listen" >&2; exit 1; }; sleep 0.01
done
peer_echo=$(rate 7)
peer_cat=$(rate 9002)
kill $pids; wait 2>/dev/null || true
pids=

"$tmp/inetd" -f "$tmp/px.conf" &
pids="$pids $!"
until ss -ltn | grep -q ':2302 '; do sleep 0.01; done
px_tel=$("$load" telnet 2301 "$bytes")
peer_tel=$("$load" telnet 2302 "$bytes")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'inetd echo built-in, connections/s:   Plexora %s  openbsd-inetd %s  ratio %s\n' \
	"$px_echo" "$peer_echo" "$(ratio "$px_echo" "$peer_echo")"
printf 'inetd external cat, connections/s:    Plexora %s  openbsd-inetd %s  ratio %s\n' \
	"$px_cat" "$peer_cat" "$(ratio "$px_cat" "$peer_cat")"
printf 'telnet session, 50 MB cat, MB/s:      Plexora %s  inetutils-telnetd %s  ratio %s\n' \
	"$(awk -v a="$px_tel" 'BEGIN { printf "%.1f", a / 1e6 }')" \
	"$(awk -v a="$peer_tel" 'BEGIN { printf "%.1f", a / 1e6 }')" "$(ratio "$px_tel" "$peer_tel")"
