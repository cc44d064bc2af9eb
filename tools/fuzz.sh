#!/bin/sh
# Builds the fuzz targets with clang and runs each for SECONDS (default 30),
# in parallel, after replaying the seeds and the kept crash inputs.
#   tools/fuzz.sh [SECONDS] [target ...]     (target: bunzip, numbers, ...)
set -e
cd "$(dirname "$0")/.."
out=build-fuzz
# Applets leave memory to process exit, and a dying path jumps over
# destructors: leaks are not findings here.
export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"

if [ "$1" = --one ]; then
	t=$2
	secs=$3
	corpus="$out/corpus/$t"
	crashes="$out/crashes/$t"
	# Count only what this run finds; fixed inputs live in tests/fuzz/regressions.
	rm -rf "$crashes"
	mkdir -p "$corpus" "$crashes" "$out/logs"
	cp tests/fuzz/corpus/$t/* "$corpus/" 2>/dev/null || true
	regs=$(ls tests/fuzz/regressions/$t/* 2>/dev/null || true)
	if [ -n "$regs" ] && ! "$out/tests/fuzz/$t" -detect_leaks=0 -close_fd_mask=3 $regs >"$out/logs/$t.replay" 2>&1; then
		echo "$t: a kept crash input fails again (see $out/logs/$t.replay)"
		exit 1
	fi
	status=ok
	"$out/tests/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 -close_fd_mask=3 -detect_leaks=0 -rss_limit_mb=2048 \
		-timeout=20 -artifact_prefix="$crashes/" "$corpus" >"$out/logs/$t.log" 2>&1 || status=CRASH
	execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -n 1)
	found=$(ls "$crashes" | wc -l)
	echo "$t: ${execs:-?} executions in ${secs}s, $found crash inputs, $status"
	[ "$status" = ok ]
	exit
fi

secs=${1:-30}
[ $# -gt 0 ] && shift
jobs=${JOBS:-$(nproc)}
CXX=${FUZZ_CXX:-clang++-14} cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPLEXORA_FUZZ=ON -DPLEXORA_TESTS=OFF >/dev/null
cmake --build "$out" -j"$jobs" >/dev/null
if [ $# -gt 0 ]; then
	targets=""
	for t in "$@"; do targets="$targets ${t%_fuzz}_fuzz"; done
else
	targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi
if printf '%s\n' $targets | xargs -P "$jobs" -I{} sh "$0" --one {} "$secs"; then
	echo "fuzz: no crashes"
else
	echo "fuzz: crashes found; inputs in $out/crashes/"
	exit 1
fi
