#!/bin/sh
# The virtual machine of `make vm`: seconds from starting qemu to the first
# shell prompt on the serial console, and from typing "poweroff" to qemu's
# end, under emulation (TCG) and under KVM where a guest starts there.
# Side by side in one run:
#   boot:      Plexora's init (start-up script, syslogd, klogd, askfirst shell)
#              beside the same kernel starting Debian's dash as process 1;
#   power-off: init's orderly power-off (shutdown entries, the agent's
#              pause, TERM and KILL to all) beside `poweroff -f`, the kernel
#              alone.
# Median of RUNS boots each; ratio = Plexora / peer.
#   sh bench/vm.sh [path/to/plexora] [runs]
set -e
px=$(readlink -f "${1:-build/plexora}")
runs=${2:-3}
build=$(dirname "$px")
here=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$px" ] || { echo "bench: $px not built" >&2; exit 1; }
command -v dash >/dev/null || { echo "bench: dash is not installed" >&2; exit 1; }
sh "$here/tools/vm.sh" --no-build --prepare "$build"
vm=$build/vm
if [ -e "$vm/unavailable" ]; then
	echo "bench: no virtual machine here: $(cat "$vm/unavailable")" >&2
	exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The peer's root: the same archive with dash (its libraries are the C
# library's, already there) as /peer/dash.
mkdir -p "$tmp/over/peer"
cp "$(command -v dash)" "$tmp/over/peer/dash"
cat "$vm/initramfs.cpio" > "$tmp/peer.cpio"
(cd "$tmp/over" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >> "$tmp/peer.cpio"

cat > "$tmp/drive.py" <<'EOF'
import os, subprocess, sys, time

vm, peer_cpio, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
accels = ["tcg"]
if open(os.path.join(vm, "accel")).read().strip() == "kvm":
    accels.append("kvm")

def start(accel, initrd, append=""):
    cpu = ["-cpu", "host"] if accel == "kvm" else []
    cmd = ["qemu-system-x86_64", "-accel", accel] + cpu + ["-m", "256", "-nodefaults",
           "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot",
           "-chardev", "stdio,id=con,signal=off", "-serial", "chardev:con",
           "-kernel", os.path.join(vm, "kernel"), "-initrd", initrd,
           "-append", "console=ttyS0 rdinit=/sbin/init panic=-1 quiet " + append]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(p.stdout.fileno(), False)
    return p, bytearray()

def wait_for(p, seen, text, limit=120):
    deadline = time.monotonic() + limit
    import select
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            p.kill(); p.wait()
            sys.exit("bench: never saw %r:\n%s" % (text, seen[-2000:].decode(errors="replace")))
        select.select([p.stdout], [], [], left)
        chunk = p.stdout.read(65536)
        if chunk == b"":
            p.wait()
            sys.exit("bench: qemu ended before %r:\n%s" % (text, seen[-2000:].decode(errors="replace")))
        if chunk:
            seen += chunk
    del seen[:seen.index(text.encode()) + len(text)]
    return time.monotonic()

def typed(p, line):
    p.stdin.write(line.encode() + b"\r")
    p.stdin.flush()

def ended(p, limit=120):
    p.stdout.close()
    p.wait(timeout=limit)
    return time.monotonic()

def plexora(accel, command):
    t0 = time.monotonic()
    p, seen = start(accel, os.path.join(vm, "initramfs.cpio"))
    wait_for(p, seen, "Please press Enter to activate this console.")
    typed(p, "")
    prompt = wait_for(p, seen, "plexora# ") - t0
    t1 = time.monotonic()
    typed(p, command)
    return prompt, ended(p) - t1

def peer(accel):
    t0 = time.monotonic()
    p, seen = start(accel, peer_cpio, "rdinit=/peer/dash PS1=peer-prompt>")
    prompt = wait_for(p, seen, "peer-prompt>") - t0
    p.kill(); p.wait()
    return prompt

def median(values):
    return sorted(values)[len(values) // 2]

for accel in accels:
    boots, offs, peers, forced = [], [], [], []
    for _ in range(runs):
        b, o = plexora(accel, "poweroff")
        boots.append(b); offs.append(o)
        forced.append(plexora(accel, "poweroff -f")[1])
        peers.append(peer(accel))
    b, pb, o, f = median(boots), median(peers), median(offs), median(forced)
    print("vm %s boot to first prompt: plexora %.2f s, kernel + dash as process 1 %.2f s, ratio %.2f" % (accel, b, pb, b / pb))
    print("vm %s power-off: plexora poweroff %.2f s, poweroff -f %.2f s, ratio %.1f" % (accel, o, f, o / f))
if "kvm" not in accels:
    print("vm kvm: not measured (no /dev/kvm here, or a guest does not start under it)")
EOF
python3 "$tmp/drive.py" "$vm" "$tmp/peer.cpio" "$runs"
