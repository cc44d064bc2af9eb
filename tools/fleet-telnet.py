#!/usr/bin/env python3
"""Logs in to many gateways by telnet at once, runs one command on each
and prints each one's answer: the management side of tools/fleet.sh.

    fleet-telnet.py --user U --password-file F --command CMD NAME=ADDR...

Every connection is tried again until the gateway answers or the time-out
passes.  Telnet options are refused (the gateways' telnetd works without
any); the command's output is taken between two markers that only the
shell's own output can hold.  One line per gateway, then a summary; the
status is 1 when any gateway failed.
"""
import argparse
import asyncio
import re
import sys
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class Session:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.text = b""
        self.in_sb = False
        self.pending = b""

    def feed(self, data):
        """Keeps the text, answers the options."""
        data = self.pending + data
        self.pending = b""
        out = bytearray()
        i = 0
        while i < len(data):
            b = data[i]
            if self.in_sb:
                if b == IAC and i + 1 < len(data) and data[i + 1] == SE:
                    self.in_sb = False
                    i += 2
                    continue
                if b == IAC and i + 1 >= len(data):
                    self.pending = data[i:]
                    break
                i += 1
                continue
            if b != IAC:
                out.append(b)
                i += 1
                continue
            if i + 1 >= len(data):
                self.pending = data[i:]
                break
            cmd = data[i + 1]
            if cmd in (DO, DONT, WILL, WONT):
                if i + 2 >= len(data):
                    self.pending = data[i:]
                    break
                opt = data[i + 2]
                if cmd == DO:
                    self.writer.write(bytes([IAC, WONT, opt]))
                elif cmd == WILL:
                    self.writer.write(bytes([IAC, DONT, opt]))
                i += 3
            elif cmd == SB:
                self.in_sb = True
                i += 2
            elif cmd == IAC:
                out.append(IAC)
                i += 2
            else:
                i += 2
        self.text += bytes(out)

    async def expect(self, pattern, deadline):
        rx = re.compile(pattern, re.S)
        while True:
            m = rx.search(self.text)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r in %r" % (pattern, self.text[-200:]))
            data = await asyncio.wait_for(self.reader.read(4096), left)
            if not data:
                raise ConnectionError("closed after %r" % self.text[-200:])
            self.feed(data)

    def send(self, line):
        self.writer.write(line.encode() + b"\r\n")


async def one(name, addr, args, password):
    deadline = time.monotonic() + args.timeout
    while True:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(addr, 23), 5)
            break
        except (OSError, asyncio.TimeoutError):
            if time.monotonic() > deadline:
                return name, False, "no answer on port 23"
            await asyncio.sleep(0.2)
    s = Session(reader, writer)
    try:
        await s.expect(rb"login: $", deadline)
        s.send(args.user)
        await s.expect(rb"Password: $", deadline)
        s.send(password)
        s.text = b""
        s.send("echo :FLEETBEGIN:; %s; echo :FLEETEND:$?:" % args.command)
        m = await s.expect(rb":FLEETBEGIN:\r?\n(.*?):FLEETEND:(\d+):", deadline)
        output = m.group(1).decode(errors="replace").replace("\r", "").rstrip("\n")
        ok = m.group(2) == b"0"
        s.send("exit")
        return name, ok, output
    except (TimeoutError, ConnectionError, asyncio.TimeoutError) as e:
        return name, False, str(e)
    finally:
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password-file", required=True)
    p.add_argument("--command", required=True)
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("hosts", nargs="+", help="NAME=ADDRESS")
    args = p.parse_args()
    with open(args.password_file) as f:
        password = f.read().strip()
    started = time.monotonic()
    pairs = [h.split("=", 1) for h in args.hosts]
    results = await asyncio.gather(*(one(n, a, args, password) for n, a in pairs))
    failed = 0
    for name, ok, output in results:
        print("%s: %s: %s" % (name, "ok" if ok else "FAIL", output.replace("\n", "\\n")))
        failed += not ok
    print("fleet: %d logged in and answered, %d failed, %.2f s"
          % (len(results) - failed, failed, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
