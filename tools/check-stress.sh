#!/bin/sh
# The test suites under load: as many busy loops as there are cores run
# beside them.  The native suite runs RUNS times in a row and stops at the
# first failure; then the sanitizer and MIPS suites run once each.  Each
# run's time and result is printed, and a summary at the end.
#   sh tools/check-stress.sh RUNS JOBS
# STRESS_EXCLUDE, a CTest regular expression, leaves out tests known to be
# flaky elsewhere while the rest is measured.
runs=${1:-20}
jobs=${2:-6}
ctest_run() {
	if [ -n "$STRESS_EXCLUDE" ]; then
		ctest --output-on-failure -j"$jobs" --timeout 600 --test-dir "$1" -E "$STRESS_EXCLUDE"
	else
		ctest --output-on-failure -j"$jobs" --timeout 600 --test-dir "$1"
	fi
}

loops=""
stop_loops() {
	for p in $loops; do kill "$p" 2>/dev/null; done
	for p in $loops; do wait "$p" 2>/dev/null; done
	loops=""
}
trap 'stop_loops; exit 130' INT TERM HUP
trap stop_loops EXIT
cores=$(nproc)
i=0
while [ "$i" -lt "$cores" ]; do
	sh -c 'while :; do :; done' &
	loops="$loops $!"
	i=$((i + 1))
done
echo "check-stress: $cores busy loops beside the suites${STRESS_EXCLUDE:+, without $STRESS_EXCLUDE}"

failed=0
run=1
total_start=$(date +%s)
while [ "$run" -le "$runs" ]; do
	start=$(date +%s)
	if ctest_run build >build/stress-native.log 2>&1; then
		echo "check-stress: native run $run of $runs passed in $(( $(date +%s) - start )) s"
	else
		echo "check-stress: native run $run of $runs FAILED after $(( $(date +%s) - start )) s"
		grep -E "Failed|\\*\\*\\*|Timeout" build/stress-native.log | head -20
		cp build/stress-native.log "build/stress-native-failed-$run.log"
		failed=1
		break
	fi
	run=$((run + 1))
done

ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:allocator_may_return_null=1
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS UBSAN_OPTIONS
for dir in build-asan build-mips; do
	[ "$failed" = 0 ] || break
	start=$(date +%s)
	if ctest_run "$dir" >"$dir/stress.log" 2>&1; then
		echo "check-stress: $dir passed in $(( $(date +%s) - start )) s"
	else
		echo "check-stress: $dir FAILED after $(( $(date +%s) - start )) s"
		grep -E "Failed|\\*\\*\\*|Timeout" "$dir/stress.log" | head -20
		failed=1
	fi
done
echo "check-stress: $( [ "$failed" = 0 ] && echo passed || echo FAILED ) in $(( $(date +%s) - total_start )) s"
exit "$failed"
