#!/bin/sh
# grep, ls, cp and cat side by side with GNU grep and coreutils, in one run:
# grep of a literal, a BRE, -i, -v, -c, -F and -F with 3 patterns on a 200 MB
# text file, grep -f with 1,000 patterns, grep -r over 50,000 files, ls -1,
# ls -l and ls -lR of 100,000 entries, cp -a of 50,000 small files and of one
# 2 GB file, cat of 1 GB.  Prints the median of RUNS runs of each and the
# ratio ours/GNU.  The files live below $TMPDIR (default /tmp).
#
#   bench/fileutils.sh [path/to/plexora]
#   SIZE_MB=200 BIG_MB=2048 CAT_MB=1024 ENTRIES=100000 FILES=50000 RUNS=5
#   MEASURE=callgrind   instructions executed (valgrind) instead of times,
#                       for a machine too busy for times to mean much
#   ONLY=regex          only the rows whose name matches the extended regex
set -eu

PX=${1:-$(dirname "$0")/../build/plexora}
PX=$(readlink -f "$PX")
[ -x "$PX" ] || { echo "no executable at $PX" >&2; exit 1; }
SIZE_MB=${SIZE_MB:-200}
PATTERN_MB=${PATTERN_MB:-10}
BIG_MB=${BIG_MB:-2048}
CAT_MB=${CAT_MB:-1024}
ENTRIES=${ENTRIES:-100000}
FILES=${FILES:-50000}
RUNS=${RUNS:-5}
MEASURE=${MEASURE:-time}
ONLY=${ONLY:-}
export LC_ALL=C TZ=UTC0

work=$(mktemp -d "${TMPDIR:-/tmp}/fu_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

# The program under measure: run as it is, or under callgrind, whose count
# of executed instructions is added up in $work/insns.
prog() {
	if [ "$MEASURE" = callgrind ]; then
		valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>"$work/vg"
		rc=$?
		sed -n 's/.*Collected : *//p' "$work/vg" >>"$work/insns"
		return $rc
	fi
	"$@"
}

# One run of a command: milliseconds of wall-clock time, or millions of
# instructions.  Output goes to a file: GNU grep stops at the first match
# when it sees that its output is /dev/null.
measure() {
	: >"$work/insns"
	start=$(now_ms)
	"$@" >"$work/out" 2>/dev/null || true
	if [ "$MEASURE" = callgrind ]; then
		awk '{ n += $1 } END { printf "%d\n", n / 1000000 }' "$work/insns"
	else
		echo $(( $(now_ms) - start ))
	fi
}

unit() { [ "$MEASURE" = callgrind ] && echo "Minsn" || echo "ms"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

report() { # name ours theirs
	printf '%-34s plexora %7s %s   GNU %7s %s   ratio %s\n' "$1" "$2" "$(unit)" "$3" "$(unit)" \
		"$(ratio "$2" "$3")"
}

# The median of RUNS for Plexora and for GNU, taking turns so that both meet
# the same load on a busy machine.  Arguments: a name, a command, the two
# programs, and the arguments that follow each program in the command.
race() {
	name=$1 run=$2 ours=$3 theirs=$4
	shift 4
	printf '%s\n' "$name" | grep -Eq -- "$ONLY" || return 0
	: >"$work/ours" && : >"$work/theirs"
	i=0
	[ "$MEASURE" = callgrind ] && runs=1 || runs=$RUNS
	while [ $i -lt "$runs" ]; do
		measure $run "$ours" "$@" >>"$work/ours"
		measure $run "$theirs" "$@" >>"$work/theirs"
		i=$((i + 1))
	done
	report "$name" "$(median <"$work/ours")" "$(median <"$work/theirs")"
}

# Plexora runs under the applet's name, as it is installed.
mkdir "$work/bin"
for applet in grep ls cp cat; do ln -s "$PX" "$work/bin/$applet"; done

compare() { # name, the program, its arguments
	name=$1 prog=$2
	shift 2
	race "$name" prog "$work/bin/$prog" "$(command -v "$prog")" "$@"
}

# Text: lines of three to fourteen words drawn from 5,000 random words.
make_text() { # file, megabytes
	awk -v bytes=$(($2 * 1048576)) 'BEGIN {
		srand(1)
		for (i = 0; i < 5000; i++) {
			w = ""; n = 2 + int(rand() * 8)
			for (j = 0; j < n; j++) w = w sprintf("%c", 97 + int(rand() * 26))
			word[i] = w
		}
		while (total < bytes) {
			line = word[int(rand() * 5000)]
			n = 2 + int(rand() * 12)
			for (j = 0; j < n; j++) line = line " " word[int(rand() * 5000)]
			print line; total += length(line) + 1
		}
	}' >"$1"
}

echo "making the test data in $work"
make_text "$work/text" "$SIZE_MB"
make_text "$work/small_text" "$PATTERN_MB"
awk 'NR % 997 == 0 && n < 1000 { print $1; n++ }' "$work/text" >"$work/patterns"
sync

compare "grep literal ($SIZE_MB MB)" grep zebra "$work/text"
compare "grep BRE" grep 'hel*o.*wor[a-z]d' "$work/text"
compare "grep anchored BRE" grep '^ab.*z$' "$work/text"
compare "grep -i" grep -i ZEBRA "$work/text"
compare "grep -v" grep -v e "$work/text"
compare "grep -c" grep -c the "$work/text"
compare "grep -F" grep -F 'ab.c' "$work/text"
compare "grep -F, 3 patterns" grep -F -e zebra -e 'ab.c' -e "$(sed -n 500p "$work/patterns")" "$work/text"
compare "grep -f, 1000 patterns ($PATTERN_MB MB)" grep -f "$work/patterns" "$work/small_text"

make_dirs() { # directory, count: directory/d0 ... d(count-1)
	mkdir -p "$1"
	i=0
	while [ $i -lt "$2" ]; do
		mkdir "$1/d$i"
		i=$((i + 1))
	done
}

mkdir "$work/many"
(cd "$work/many" && awk -v n="$ENTRIES" 'BEGIN { for (i = 0; i < n; i++) printf "f%06d\n", i }' |
	xargs touch)
make_dirs "$work/tree" 100
(cd "$work/tree" && awk -v n="$ENTRIES" 'BEGIN { for (i = 0; i < n; i++) printf "d%d/f%06d\n", i % 100, i }' |
	xargs touch)
compare "ls -1 ($ENTRIES entries)" ls -1 "$work/many"
compare "ls -l ($ENTRIES entries)" ls -l "$work/many"
compare "ls -lR ($ENTRIES entries)" ls -lR "$work/tree"

make_dirs "$work/small" 50
(cd "$work/small" && awk -v n="$FILES" 'BEGIN { for (i = 0; i < n; i++) printf "d%d/f%06d\n", i % 50, i }' |
	xargs -n 1000 sh -c 'for f; do echo "$f" >"$f"; done' sh)
# Data just written is still being written back to the disk: wait for that
# before timing, or whichever program runs first pays for it.
sync
compare "grep -r ($FILES files)" grep -r zebra "$work/small"
copy_tree() { rm -rf "$work/copy"; prog "$1" -a "$work/small" "$work/copy"; }
race "cp -a ($FILES small files)" copy_tree "$work/bin/cp" "$(command -v cp)"
rm -rf "$work/copy"

head -c $((BIG_MB * 1048576)) /dev/urandom >"$work/big"
sync
copy_big() { rm -f "$work/big_copy"; prog "$1" "$work/big" "$work/big_copy"; }
race "cp ($BIG_MB MB file)" copy_big "$work/bin/cp" "$(command -v cp)"
rm -f "$work/big_copy"

head -c $((CAT_MB * 1048576)) "$work/big" >"$work/cat_input" 2>/dev/null || true
compare "cat ($CAT_MB MB)" cat "$work/cat_input"
