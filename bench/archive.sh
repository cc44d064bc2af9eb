#!/bin/sh
# gzip decoding and tar side by side with gzip, pigz and GNU tar, in one run:
# a gzip file of MB megabytes decoded to /dev/null by the decoder alone and
# by tar -xzOf (a tar of that data, against pigz -dc -p1 on the same
# stream), and tar -xzf and tar -cf of a tree of FILES files.  Prints each
# figure (median of RUNS runs, milliseconds, Plexora and peer in turns)
# and the ratio Plexora / peer.
#
#   bench/archive.sh [path/to/plexora] [megabytes] [files]
#
# MEASURE=callgrind counts thousands of instructions instead (repeatable on
# a loaded machine; every process of a run, the decompressor children and
# the programs GNU tar starts included), with smaller inputs: 20 MB, 5,000
# files.
set -eu

PX=${1:-$(dirname "$0")/../build/plexora}
MEASURE=${MEASURE:-time}
if [ "$MEASURE" = callgrind ]; then
	MB=${2:-20}
	FILES=${3:-5000}
	RUNS=1
	unit=kinstr
else
	MB=${2:-200}
	FILES=${3:-50000}
	RUNS=${RUNS:-5}
	unit=ms
fi
PX=$(readlink -f "$PX")
GUNZIP=$(dirname "$PX")/bench/px_gunzip
[ -x "$PX" ] || { echo "no executable at $PX" >&2; exit 1; }
[ -x "$GUNZIP" ] || { echo "no decoder entry at $GUNZIP (build the bench directory)" >&2; exit 1; }
GNU_TAR=$(command -v tar)
[ -n "$GNU_TAR" ] && command -v gzip >/dev/null || { echo "needs GNU tar and gzip" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
ln -s "$PX" "$WORK/tar"

now_ms() { date +%s%3N; }

# One figure of one run of "$@" in $WORK, standard input from $IN, output
# to /dev/null.
one_run() {
	if [ "$MEASURE" = callgrind ]; then
		rm -rf "$WORK/cg"
		mkdir "$WORK/cg"
		# A forked child starts from its parent's counters: dumping them
		# before every fork counts each instruction once.
		(cd "$WORK" && valgrind -q --tool=callgrind --trace-children=yes --dump-before=_Fork \
			--callgrind-out-file="$WORK/cg/out.%p" "$@" < "$IN" > /dev/null 2>&1) || true
		cat "$WORK"/cg/out.* | awk '/^summary:/ { s += $2 } END { printf "%d\n", s / 1e3 }'
		return
	fi
	start=$(now_ms)
	(cd "$WORK" && "$@" < "$IN" > /dev/null 2>&1) || true
	echo $(( $(now_ms) - start ))
}

middle() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Medians of RUNS runs of Plexora's command ($1, standard input from $2)
# and the peer's ($3, input from $4), taken in turns so that both see the
# same load; $PREPARE runs untimed before each run.  The commands are split
# at spaces.  Sets px and peer.
side_by_side() {
	i=0
	: > "$WORK/px.figures"
	: > "$WORK/peer.figures"
	while [ $i -lt "$RUNS" ]; do
		[ -n "${PREPARE:-}" ] && sh -c "$PREPARE"
		IN=$2
		one_run $1 >> "$WORK/px.figures"
		[ -n "${PREPARE:-}" ] && sh -c "$PREPARE"
		IN=$4
		one_run $3 >> "$WORK/peer.figures"
		i=$((i + 1))
	done
	px=$(middle "$WORK/px.figures")
	peer=$(middle "$WORK/peer.figures")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

report() {
	printf '%-28s %9s %s   %-16s %9s %s   ratio %s\n' "$1" "$2" "$unit" "$3" "$4" "$unit" "$(ratio "$2" "$4")"
}

# Input: libraries and text from this system, repeated up to the size.
echo "preparing ${MB} MB of data and ${FILES} files in $WORK ..." >&2
{
	find /usr/lib /usr/share -type f -size -2M 2>/dev/null | head -4000 | xargs cat 2>/dev/null
} | head -c $((MB * 1024 * 1024 / 4)) > "$WORK/part"
for i in 1 2 3 4; do cat "$WORK/part"; done > "$WORK/data"
rm "$WORK/part"
gzip -6 -c "$WORK/data" > "$WORK/data.gz"
(cd "$WORK" && "$GNU_TAR" cf - data) | gzip -6 > "$WORK/data.tgz"
rm "$WORK/data"

mkdir "$WORK/tree"
dirs=$(( (FILES + 99) / 100 ))
i=0
while [ $i -lt "$dirs" ]; do
	mkdir "$WORK/tree/d$i"
	head -c 20000 /usr/bin/tar | split -b 200 -a 2 - "$WORK/tree/d$i/f"
	i=$((i + 1))
done
(cd "$WORK" && "$GNU_TAR" czf tree.tgz tree)

echo "gzip: $(du -m "$WORK/data.gz" | cut -f1) MB compressed; tree: $(find "$WORK/tree" -type f | wc -l) files" >&2
echo "figures: median of $RUNS, $unit"

side_by_side "$GUNZIP" "$WORK/data.gz" "gzip -dc" "$WORK/data.gz"
report "inflate ${MB} MB" "$px" "gzip -dc" "$peer"
if command -v pigz >/dev/null; then
	side_by_side "$GUNZIP" "$WORK/data.gz" "pigz -dc -p1" "$WORK/data.gz"
	report "inflate ${MB} MB" "$px" "pigz -dc -p1" "$peer"
	side_by_side "./tar -xzOf data.tgz" /dev/null "pigz -dc -p1" "$WORK/data.tgz"
	report "tar -xzOf ${MB} MB" "$px" "pigz -dc -p1" "$peer"
fi

PREPARE="rm -rf '$WORK/out' && mkdir '$WORK/out'"
side_by_side "./tar -xzf tree.tgz -C out" /dev/null "$GNU_TAR -xzf tree.tgz -C out" /dev/null
report "tar -xzf ${FILES} files" "$px" "GNU tar -xzf" "$peer"
PREPARE=

side_by_side "./tar -cf px.tar tree" /dev/null "$GNU_TAR -cf gnu.tar tree" /dev/null
report "tar -cf ${FILES} files" "$px" "GNU tar -cf" "$peer"
