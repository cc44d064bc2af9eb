#!/bin/sh
# plexora sh side by side with dash, in one run: a plain loop, arithmetic
# (with the operators dash lacks, beside bash),
# function calls, case matching, parameter expansion with pattern removal,
# field splitting, fork/exec of a trivial program, command substitution, a
# two-stage pipeline, small and large here-documents, read of a large file,
# glob of a directory of 10,000 files and start-up of "sh -c true".  Each case
# prints a checksum line, compared between the shells; prints the median
# time of each (the two shells' runs alternate, so both see the same load)
# and the ratio ours/peer (dash, or bash where dash lacks the operators).
#
#   bench/shell.sh [path/to/plexora]
#   N=200000 FORKS=2000 RUNS=5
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
	RUNS=${RUNS:-5}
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

# Wall-clock milliseconds of one run; the output goes to $work/out.
once_ms() {
	start=$(now_ms)
	(cd "$work" && "$@") > "$work/out" 2>&1 || true
	echo $(( $(now_ms) - start ))
}

median() {
	tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# "OURS THEIRS": medians of RUNS runs of each command, taken in turns; the
# outputs of the last runs go to $work/out.ours and $work/out.theirs.
# Usage: side_by_side 'our command' 'their command' (each word-split).
side_by_side() {
	if [ "$MEASURE" = callgrind ]; then
		a=$(callgrind_kinstr $1)
		cp "$work/out" "$work/out.ours"
		b=$(callgrind_kinstr $2)
		cp "$work/out" "$work/out.theirs"
		echo "$a $b"
		return
	fi
	ta= tb=
	r=0
	while [ $r -lt "$RUNS" ]; do
		ta="$ta $(once_ms $1)"
		cp "$work/out" "$work/out.ours"
		tb="$tb $(once_ms $2)"
		cp "$work/out" "$work/out.theirs"
		r=$((r + 1))
	done
	echo "$(echo $ta | median) $(echo $tb | median)"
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
	set -- $(side_by_side "$work/sh cases.sh $name $count" "$peer cases.sh $name $count")
	ours=$1 theirs=$2
	ours_out=$(cat "$work/out.ours")
	theirs_out=$(cat "$work/out.theirs")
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
	set -- $(side_by_side "$work/sh -c true" "$PEER -c true")
else
	set -- $(side_by_side "startup $work/sh" "startup $PEER")
fi
ours=$1 theirs=$2
printf '%-10s %8s %8s %6s\n' startup "$ours" "$theirs" \
	"$(awk "BEGIN { printf \"%.2f\", $ours / ($theirs ? $theirs : 1) }")"
