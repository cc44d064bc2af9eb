#!/bin/sh
# Prints the accelerator a virtual machine should use here: "kvm" when
# /dev/kvm is usable and a guest kernel really starts under it (a nested
# hypervisor may offer /dev/kvm and then hang the guest), "tcg" otherwise.
#
#   tools/vm-accel.sh KERNEL [CACHE_FILE]
#
# With CACHE_FILE the answer is read from it when present, and kept there.
kernel=$1
cache=$2
if [ -n "$cache" ] && [ -s "$cache" ]; then
	cat "$cache"
	exit 0
fi
answer=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ -r "$kernel" ]; then
	tmp=$(mktemp -d)
	qemu-system-x86_64 -accel kvm -cpu host -m 128 -nodefaults -no-user-config -display none \
		-monitor none -serial "file:$tmp/console" -no-reboot -kernel "$kernel" \
		-append "console=ttyS0 earlyprintk=ttyS0 panic=-1" >/dev/null 2>&1 &
	pid=$!
	# A working guest prints its banner within a fraction of a second.
	tries=0
	while [ $tries -lt 40 ]; do
		if grep -q "Linux version" "$tmp/console" 2>/dev/null; then
			answer=kvm
			break
		fi
		kill -0 $pid 2>/dev/null || break
		sleep 0.1
		tries=$((tries + 1))
	done
	kill -9 $pid 2>/dev/null
	wait $pid 2>/dev/null
	rm -rf "$tmp"
fi
if [ -n "$cache" ]; then
	echo $answer > "$cache.$$" && mv "$cache.$$" "$cache"
fi
echo $answer
