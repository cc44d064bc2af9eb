#!/bin/sh
# Start-up cost (true) and throughput (cat of a large file), Plexora beside
# the system's own programs in one run.  Prints both figures and the ratio
# (Plexora / peer; below 1 means Plexora is faster).
#   sh bench/startup_cat.sh [path/to/plexora]
set -e
px=${1:-build/plexora}
[ -x "$px" ] || { echo "bench: $px not built" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$(readlink -f "$px")" "$tmp/true"
ln -s "$(readlink -f "$px")" "$tmp/cat"

now() { date +%s%N; }
# ms for N runs of a command
runs() {
	n=$1; shift
	t0=$(now)
	i=0
	while [ $i -lt $n ]; do "$@" >/dev/null; i=$((i + 1)); done
	t1=$(now)
	echo $(( (t1 - t0) / 1000000 ))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }

n=2000
a=$(runs $n "$tmp/true")
b=$(runs $n /bin/true)
echo "true x$n: plexora ${a} ms, /bin/true ${b} ms, ratio $(ratio "$a" "$b")"

head -c 268435456 /dev/zero | tr '\0' 'x' > "$tmp/big"
sync
"$tmp/cat" "$tmp/big" >/dev/null; /bin/cat "$tmp/big" >/dev/null
a=$(runs 5 "$tmp/cat" "$tmp/big")
b=$(runs 5 /bin/cat "$tmp/big")
echo "cat 256 MiB x5: plexora ${a} ms, /bin/cat ${b} ms, ratio $(ratio "$a" "$b")"
