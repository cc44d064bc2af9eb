#!/bin/sh
# ps and top with 5,000 processes, side by side with procps, in one run.
# The processes are sleeping children inside a PID namespace of their own,
# so the table holds them and little else.  Needs root (unshare --pid).
#
#   bench/procs.sh [path/to/plexora] [process count]
set -eu

PX=${1:-$(dirname "$0")/../build/plexora}
COUNT=${2:-5000}
RUNS=${RUNS:-5}
PX=$(readlink -f "$PX")
[ -x "$PX" ] || { echo "no executable at $PX" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "procs bench skipped: needs root for a PID namespace"; exit 0; }
command -v ps >/dev/null && command -v top >/dev/null || { echo "procs bench skipped: needs procps ps and top"; exit 0; }

if [ "${PX_BENCH_INSIDE:-}" != 1 ]; then
	PX_BENCH_INSIDE=1 exec unshare --pid --fork --mount-proc sh "$0" "$PX" "$COUNT"
fi

now_ms() { date +%s%3N; }

# Milliseconds of wall-clock time for RUNS runs of a command, averaged.
average_ms() {
	start=$(now_ms)
	i=0
	while [ $i -lt "$RUNS" ]; do
		"$@" >/dev/null 2>&1
		i=$((i + 1))
	done
	echo $(( ($(now_ms) - start) / RUNS ))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

i=0
while [ $i -lt "$COUNT" ]; do
	sleep 100000 &
	i=$((i + 1))
done
procs=$(ls /proc | grep -c '^[0-9]')
echo "processes in the namespace: $procs"

ours=$(average_ms "$PX" ps)
theirs=$(average_ms ps -e -o pid,user,vsz,stat,args)
echo "ps:  plexora ${ours} ms, procps ${theirs} ms (ps -e -o pid,user,vsz,stat,args), ratio $(ratio "$ours" "$theirs")"

# top -b -n 1: procps prints one report and exits.  Ours never stops and
# sleeps one second before its first report, so its time is taken until
# that report is complete, less the second; its CPU time is read as well.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ours_total=0
ours_cpu=0
i=0
while [ $i -lt "$RUNS" ]; do
	: >"$tmp/top"
	start=$(now_ms)
	"$PX" top -b -n 1 -d 100000 >>"$tmp/top" &
	pid=$!
	while [ "$(wc -l <"$tmp/top")" -lt $((COUNT + 3)) ]; do
		sleep 0.005
	done
	end=$(now_ms)
	set -- $(cat /proc/$pid/stat)
	shift 13
	ours_cpu=$((ours_cpu + $1 + $2))
	kill $pid
	wait $pid 2>/dev/null || true
	ours_total=$((ours_total + end - start - 1000))
	i=$((i + 1))
done
ours=$((ours_total / RUNS))
ours_cpu_ms=$((ours_cpu * 1000 / $(getconf CLK_TCK) / RUNS))
theirs=$(average_ms top -b -n 1)
echo "top: plexora ${ours} ms after its 1 s pause (${ours_cpu_ms} ms CPU), procps ${theirs} ms (top -b -n 1), ratio $(ratio "$ours" "$theirs")"
