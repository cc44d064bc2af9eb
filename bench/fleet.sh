#!/bin/sh
# Figures of a fleet of gateways (tools/fleet.sh) on this machine:
#   sh bench/fleet.sh [N] [BUILD_DIR]      (default 200 gateways)
# time from the start to all N answering a telnet log-in, memory per
# gateway (proportional set size of all its processes), log delivery at the
# central receiver (start-up lines, then one logger line each), N logins at
# once, and power-off with clean-up, with a check that nothing is left.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-200}
build=${2:-$here/build}
export FLEET_ID=pxfb$$ FLEET_TIMEOUT=600
state=/tmp/$FLEET_ID
fleet() { sh "$here/tools/fleet.sh" "$@"; }
now() { date +%s.%N; }
secs() { echo "$1 $2" | awk '{ printf "%.2f", $2 - $1 }'; }

t0=$(now)
fleet up "$n" "$build" >/dev/null
first=$(fleet run true | tail -n 1)
t1=$(now)
echo "gateways: $n"
echo "start to all answering a telnet log-in: $(secs "$t0" "$t1") s ($first)"

fleet pss > "$state/pss.txt"
awk '{ t += $2; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 }
	END { printf "memory per gateway (PSS of all its processes): mean %d kB, min %d kB, max %d kB (%d gateways)\n", t / NR, min, max, NR }' "$state/pss.txt"

end=$(( $(date +%s) + 60 ))
until [ "$(grep -c ' up at 10.77.' "$state/central.log")" -ge "$n" ] || [ "$(date +%s)" -ge "$end" ]; do sleep 0.2; done
echo "start-up lines at the receiver: $(grep -c ' up at 10.77.' "$state/central.log") of $n"
t2=$(now)
again=$(fleet run 'logger -t fleetbench "from $(cat /proc/sys/kernel/hostname)"' | tail -n 1)
t3=$(now)
echo "$n logins at once, each running logger: $(secs "$t2" "$t3") s ($again)"
end=$(( $(date +%s) + 60 ))
until [ "$(grep -c 'fleetbench: from gw' "$state/central.log")" -ge "$n" ] || [ "$(date +%s)" -ge "$end" ]; do sleep 0.2; done
echo "logger lines at the receiver: $(grep -c 'fleetbench: from gw' "$state/central.log") of $n (distinct: $(grep 'fleetbench: from gw' "$state/central.log" | sort -u | wc -l))"

t4=$(now)
fleet stop >/dev/null
t5=$(now)
left_ns=$(ip netns list | grep -c "$FLEET_ID" || true)
left_proc=0
for c in /proc/[0-9]*/cmdline; do
	case "$( { tr '\0' ' ' < "$c"; } 2>/dev/null)" in *"$state"*) left_proc=$(( left_proc + 1 )) ;; esac
done
echo "power-off of all and clean-up: $(secs "$t4" "$t5") s; left behind: $left_ns namespaces, $left_proc processes, state $( [ -e "$state" ] && echo present || echo removed)"
