#!/bin/sh
# Messages per second through syslogd into its log file, Plexora beside
# rsyslog (imuxsock + omfile) in one run.  Each daemon runs in a private mount
# namespace with /dev and /var/log on tmpfs, so the host's logging is never
# touched.  Prints both rates and the ratio (Plexora / rsyslog; above 1 means
# Plexora is faster).  Needs root, python3 and rsyslogd.
#   sh bench/syslogd.sh [path/to/plexora] [messages]
set -e
px=$(readlink -f "${1:-build/plexora}")
n=${2:-200000}
[ -x "$px" ] || { echo "bench: $px not built" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: needs root (mount namespaces)" >&2; exit 1; }
command -v rsyslogd >/dev/null || { echo "bench: rsyslogd is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$px" "$tmp/syslogd"

# Sends N datagrams (blocking, so none is dropped) and waits until the log
# file holds them all; prints messages per second.
cat > "$tmp/blast.py" <<'EOF'
import socket, sys, time, os
sock_path, count, log, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
while not os.path.exists(sock_path):
    time.sleep(0.01)
time.sleep(0.2)
start = time.time()
for i in range(count):
    s.sendto(b"<13>bench: message %d" % i, sock_path)
s.sendto(("<13>bench: " + marker).encode(), sock_path)
while True:
    try:
        with open(log, "rb") as f:
            f.seek(-200, 2)
            if marker.encode() in f.read():
                break
    except OSError:
        pass
    time.sleep(0.005)
print(int(count / (time.time() - start)))
EOF

# $1: name, $2: command starting the daemon (inside the namespace), $3: socket, $4: log
measure() {
	unshare --mount --propagation private sh -c "
		mkdir -p '$tmp/$1'
		mount -t tmpfs tmpfs '$tmp/$1'
		mkdir '$tmp/$1/dev' '$tmp/$1/log'
		for d in null urandom; do : > '$tmp/$1/dev/'\$d; mount --bind /dev/\$d '$tmp/$1/dev/'\$d; done
		mount --bind '$tmp/$1/dev' /dev
		mount --bind '$tmp/$1/log' /var/log
		$2 >/dev/null 2>&1 &
		daemon=\$!
		python3 '$tmp/blast.py' '$3' $n '$4' bench-done
		kill \$daemon
		wait \$daemon 2>/dev/null || true
	"
}

cat > "$tmp/rsyslog.conf" <<EOF
global(workDirectory="/var/log")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="/dev/rs.sock" RateLimit.Interval="0")
module(load="builtin:omfile")
*.* action(type="omfile" file="/var/log/messages")
EOF

ours=$(measure px "$tmp/syslogd -n" /dev/log /var/log/messages)
theirs=$(measure rs "rsyslogd -n -f $tmp/rsyslog.conf -i /var/log/rsyslogd.pid" /dev/rs.sock /var/log/messages)
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }')
echo "syslogd x$n messages into a tmpfs file: plexora $ours msg/s, rsyslog $theirs msg/s, ratio $ratio"
