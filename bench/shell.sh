#!/bin/sh
# plexora sh side by side with dash, in one run: a plain loop, arithmetic
# (with the operators dash lacks, beside bash),
# function calls, case matching, parameter expansion with pattern removal,
# field splitting, fork/exec of a trivial program, command substitution, a
# two-stage pipeline, small and large here-documents, read of a large file,
# glob of a directory of 10,000 files and start-up of "sh -c true".  Each case
# prints a checksum line, compared between the shells; prints each time and
# the ratio ours/peer (dash, or bash where dash lacks the operators).
#
#   bench/shell.sh [path/to/plexora]
#   N=200000 FORKS=2000 RUNS=3
#
# MEASURE=callgrind counts thousands of instructions instead (repeatable on
# a loaded machine; the shells' own work in every process they fork, not in
# the programs they exec), with smaller counts: N=20000 FORKS=100.
set -eu

PX=${1:-$(dirname "$0")/../build/plexora}
PX=$(readlink -f "$PX")
[ -x "$PX" ] || { echo "no executable at $PX" >&2; exit 1; }
PEER=${PEER:-/usr/bin/dash}
BASH_PEER=${BASH_PEER:-/usr/bin/bash}
MEASURE=${MEASURE:-time}
if [ "$MEASURE" = callgrind ]; then
	N=${N:-20000}
	FORKS=${FORKS:-100}
	BIG=${BIG:-20000}
	GLOBS=${GLOBS:-10}
	STARTS=${STARTS:-20}
	RUNS=1
	unit=kinstr
else
	N=${N:-200000}
	FORKS=${FORKS:-2000}
	BIG=${BIG:-100000}
	GLOBS=${GLOBS:-200}
	STARTS=${STARTS:-1000}
	RUNS=${RUNS:-3}
	unit=ms
fi
export LC_ALL=C

work=$(mktemp -d "${TMPDIR:-/tmp}/sh_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$PX" "$work/sh"

cat > "$work/cases.sh" <<'EOF'
case=$1; n=$2
case $case in
loop)  i=0; while [ $i -lt $n ]; do i=$((i+1)); done; echo $i ;;
arith) i=0 s=0; while [ $i -lt $n ]; do s=$(( (s + i*i) % 1000003 )); i=$((i+1)); done; echo $s ;;
arith2) i=0 s=0; while [ $i -lt $n ]; do s=$(( (s + i**2) % 1000003 )); : $((i++)); done; echo $s ;;
param) x=/usr/local/lib/libfoo.so.1.2.3; i=0; while [ $i -lt $n ]; do a=${x##*/} b=${x%/*} c=${#x} d=${x#*.}; i=$((i+1)); done; echo $a $b $c $d ;;
func)  f() { r=$(( $1 + 1 )); }; i=0; while [ $i -lt $n ]; do f $i; i=$r; done; echo $i ;;
split) IFS=:; p="a:b:c:d:e:f:g:h"; i=0 c=0; while [ $i -lt $n ]; do set -- $p; c=$((c+$#)); i=$((i+1)); done; echo $c ;;
case)  i=0 c=0; while [ $i -lt $n ]; do case "file$i.tar.gz" in *.tar.gz) c=$((c+1));; *.txt) ;; esac; i=$((i+1)); done; echo $c ;;
forkexec) i=0; while [ $i -lt $n ]; do /bin/true; i=$((i+1)); done; echo $i ;;
subst) i=0; while [ $i -lt $n ]; do x=$(echo $i); i=$((x+1)); done; echo $i ;;
pipe)  i=0; while [ $i -lt $n ]; do echo $i | cat >/dev/null; i=$((i+1)); done; echo $i ;;
heredoc) i=0; while [ $i -lt $n ]; do cat >/dev/null <<EOT
line one $i
line two $((i*2))
EOT
       i=$((i+1)); done; echo $i ;;
bigdoc) x=$(i=0; while [ $i -lt $n ]; do echo "row $i"; i=$((i+1)); done); cat <<EOT | wc -c
$x
EOT
       ;;
read)  i=0; while [ $i -lt $n ]; do echo "k$i=v$i"; i=$((i+1)); done > r.txt
       c=0; while IFS== read k v; do c=$((c+1)); done < r.txt; echo $c ;;
glob)  i=0 c=0; while [ $i -lt $n ]; do set -- g/*.txt; c=$((c+$#)); i=$((i+1)); done; echo $c ;;
esac
EOF

mkdir "$work/g"
( cd "$work/g" && i=0 && while [ $i -lt 10000 ]; do : > f$i.txt; i=$((i+1)); done )

now_ms() { date +%s%3N; }

# Thousands of instructions of one run, summed over the processes it forks.
# A forked child inherits its parent's counters: dumping them before every
# fork starts both sides from zero, so each instruction is counted once.
callgrind_kinstr() {
	rm -rf "$work/cg"
	mkdir "$work/cg"
	(cd "$work" && valgrind -q --tool=callgrind --dump-before=_Fork \
		--callgrind-out-file="$work/cg/out.%p" \
		"$@") > "$work/out" 2>&1 || true
	cat "$work"/cg/out.* | awk '/^summary:/ { s += $2 } END { printf "%d\n", s / 1e3 }'
}

# Best wall-clock milliseconds of RUNS runs; the output goes to $work/out.
best_ms() {
	if [ "$MEASURE" = callgrind ]; then
		callgrind_kinstr "$@"
		return
	fi
	best=
	r=0
	while [ $r -lt "$RUNS" ]; do
		start=$(now_ms)
		(cd "$work" && "$@") > "$work/out" 2>&1 || true
		t=$(( $(now_ms) - start ))
		if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
		r=$((r + 1))
	done
	echo "$best"
}

startup() {
	i=0
	while [ $i -lt "$STARTS" ]; do "$1" -c true; i=$((i + 1)); done
}

echo "figures in $unit"
printf '%-10s %8s %8s %6s  %s\n' case plexora dash ratio check
# run_case NAME COUNT [PEER]: the peer defaults to dash.
run_case() {
	name=$1 count=$2 peer=${3:-$PEER}
	ours=$(best_ms "$work/sh" cases.sh "$name" "$count")
	ours_out=$(cat "$work/out")
	theirs=$(best_ms "$peer" cases.sh "$name" "$count")
	theirs_out=$(cat "$work/out")
	check=same
	[ "$ours_out" = "$theirs_out" ] || check="DIFFERENT: $ours_out / $theirs_out"
	printf '%-10s %8s %8s %6s  %s\n' "$name" "$ours" "$theirs" \
		"$(awk "BEGIN { printf \"%.2f\", $ours / ($theirs ? $theirs : 1) }")" "$check"
}

for c in loop arith param func split case; do run_case $c "$N"; done
# Operators dash lacks (** and ++), beside bash.
run_case arith2 "$N" "$BASH_PEER"
for c in forkexec subst pipe heredoc; do run_case $c "$FORKS"; done
run_case bigdoc "$BIG"
run_case read "$BIG"
run_case glob "$GLOBS"
if [ "$MEASURE" = callgrind ]; then
	ours=$(callgrind_kinstr "$work/sh" -c true)
	theirs=$(callgrind_kinstr "$PEER" -c true)
else
	ours=$(best_ms startup "$work/sh")
	theirs=$(best_ms startup "$PEER")
fi
printf '%-10s %8s %8s %6s\n' startup "$ours" "$theirs" \
	"$(awk "BEGIN { printf \"%.2f\", $ours / ($theirs ? $theirs : 1) }")"
