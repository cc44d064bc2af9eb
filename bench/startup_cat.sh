#!/bin/sh
# Start-up cost (true) and throughput (cat of a large file), Plexora beside
# the system's own programs in one run.  Prints both figures and the ratio
# (Plexora / peer; below 1 means Plexora is faster).
#   [MEASURE=callgrind] sh bench/startup_cat.sh [path/to/plexora]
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

# Start-up: rounds of runs taken in turn, so that load from elsewhere on the
# machine falls on both; the median round of each is compared.
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
n=200
rounds=11
a_all=
b_all=
r=0
while [ $r -lt $rounds ]; do
	a_all="$a_all $(runs $n "$tmp/true")"
	b_all="$b_all $(runs $n /bin/true)"
	r=$((r + 1))
done
a=$(echo $a_all | median)
b=$(echo $b_all | median)
echo "true x$n, median of $rounds rounds: plexora ${a} ms, /bin/true ${b} ms, ratio $(ratio "$a" "$b")"
# Instructions of one run, where the machine is too noisy for times.
if [ "$MEASURE" = callgrind ] && command -v valgrind >/dev/null; then
	ir() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 | sed -n 's/.*Collected : *//p'; }
	a=$(ir "$tmp/true")
	b=$(ir /bin/true)
	echo "true, instructions: plexora $a, /bin/true $b, ratio $(ratio "$a" "$b")"
fi

head -c 268435456 /dev/zero | tr '\0' 'x' > "$tmp/big"
sync
"$tmp/cat" "$tmp/big" >/dev/null; /bin/cat "$tmp/big" >/dev/null
a=$(runs 5 "$tmp/cat" "$tmp/big")
b=$(runs 5 /bin/cat "$tmp/big")
echo "cat 256 MiB x5: plexora ${a} ms, /bin/cat ${b} ms, ratio $(ratio "$a" "$b")"
