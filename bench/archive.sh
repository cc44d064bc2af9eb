#!/bin/sh
# gzip decoding and tar side by side with gzip, pigz and GNU tar, in one run:
# a 200 MB gzip file decoded to /dev/null, and tar -xzf and tar -cf of a
# 50,000-file tree.  Prints each figure (best of RUNS, milliseconds) and the
# ratio Plexora / peer.
#
#   bench/archive.sh [path/to/plexora] [megabytes] [files]
set -eu

PX=${1:-$(dirname "$0")/../build/plexora}
MB=${2:-200}
FILES=${3:-50000}
RUNS=${RUNS:-3}
PX=$(readlink -f "$PX")
GUNZIP=$(dirname "$PX")/bench/px_gunzip
[ -x "$PX" ] || { echo "no executable at $PX" >&2; exit 1; }
[ -x "$GUNZIP" ] || { echo "no decoder entry at $GUNZIP (build the bench directory)" >&2; exit 1; }
GNU_TAR=$(command -v tar)
[ -n "$GNU_TAR" ] && command -v gzip >/dev/null || { echo "needs GNU tar and gzip" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ln -s "$PX" "$WORK/tar"

now_ms() { date +%s%3N; }

# Best wall-clock milliseconds of RUNS runs; $PREPARE runs untimed before each.
best_ms() {
	best=
	i=0
	while [ $i -lt "$RUNS" ]; do
		[ -n "${PREPARE:-}" ] && sh -c "$PREPARE"
		start=$(now_ms)
		sh -c "$1" >/dev/null 2>&1
		t=$(( $(now_ms) - start ))
		if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
		i=$((i + 1))
	done
	echo "$best"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

report() {
	printf '%-28s %8s ms   %-16s %8s ms   ratio %s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"
}

# Input: libraries and text from this system, repeated up to the size.
echo "preparing ${MB} MB of data and ${FILES} files in $WORK ..." >&2
{
	find /usr/lib /usr/share -type f -size -2M 2>/dev/null | head -4000 | xargs cat 2>/dev/null
} | head -c $((MB * 1024 * 1024 / 4)) > "$WORK/part"
for i in 1 2 3 4; do cat "$WORK/part"; done > "$WORK/data"
rm "$WORK/part"
gzip -6 -c "$WORK/data" > "$WORK/data.gz"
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

px=$(best_ms "'$GUNZIP' < '$WORK/data.gz' > /dev/null")
peer=$(best_ms "gzip -dc < '$WORK/data.gz' > /dev/null")
report "inflate ${MB} MB" "$px" "gzip -dc" "$peer"
if command -v pigz >/dev/null; then
	peer=$(best_ms "pigz -dc -p1 < '$WORK/data.gz' > /dev/null")
	report "inflate ${MB} MB" "$px" "pigz -dc -p1" "$peer"
fi

PREPARE="rm -rf '$WORK/out' && mkdir '$WORK/out'"
px=$(best_ms "'$WORK/tar' -xzf '$WORK/tree.tgz' -C '$WORK/out'")
peer=$(best_ms "'$GNU_TAR' -xzf '$WORK/tree.tgz' -C '$WORK/out'")
report "tar -xzf ${FILES} files" "$px" "GNU tar -xzf" "$peer"
PREPARE=

px=$(best_ms "cd '$WORK' && ./tar -cf '$WORK/px.tar' tree")
peer=$(best_ms "cd '$WORK' && '$GNU_TAR' -cf '$WORK/gnu.tar' tree")
report "tar -cf ${FILES} files" "$px" "GNU tar -cf" "$peer"
