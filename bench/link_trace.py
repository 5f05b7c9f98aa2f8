#!/usr/bin/env python3
"""What a copy of bench/long_link.sh did while it ran (LINK_TRACE=1): the
receiving station's part file is sampled every 5 ms until the file takes its
name, and every half second each side's processes (the sending station with
its vantor, the receiving one, the relay) are read in /proc: the share of a
core they ran in their own code and in the kernel's, and the share they were
ready to run but waited for one. A copy that slows while a side runs a whole
core is held by that side (in the kernel's code: its system calls, such as
the writes of a receiver storing into memory that the machine must first
find); one that slows while the sides wait for cores is held by the rest of
the machine.

    bench/link_trace.py DIR T0 PID...    (PIDs: the panes' shells and the relay)

It prints one line: when the first byte was stored, the longest time nothing
was stored, MB/s each half second, and each side's run/wait shares each half
second as user:system:waiting percent of a core (one column per PID
given, in that order, between '/').
"""
import os
import sys
import time


def children():
    kids = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(parent, []).append(int(p))
    return kids


def tree(root, kids):
    out = [root]
    for c in kids.get(root, []):
        out += tree(c, kids)
    return out


TICK_NS = 1e9 / os.sysconf("SC_CLK_TCK")


def sched(pids):
    """Nanoseconds run in user code, in the kernel, and waited for a core, over every thread of pids."""
    user = system = wait = 0
    for p in pids:
        try:
            for t in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/stat" % (p, t)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                user += int(fields[11]) * TICK_NS
                system += int(fields[12]) * TICK_NS
                with open("/proc/%d/task/%s/schedstat" % (p, t)) as f:
                    wait += int(f.read().split()[1])
        except (OSError, ValueError, IndexError):
            pass  # a thread or process that ended meanwhile
    return user, system, wait


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: link_trace.py DIR T0 PID...")
    where, t0 = sys.argv[1], float(sys.argv[2])
    kids = children()
    groups = [tree(int(p), kids) for p in sys.argv[3:]]
    part = os.path.join(where, ".file.bin.korvel-part")
    whole = os.path.join(where, "file.bin")
    sizes, shares = [], []
    last = 0.0
    while True:
        now = time.time()
        try:
            size = os.stat(part).st_size
        except OSError:
            size = -1
        sizes.append((now - t0, size))
        if now - last >= 0.5:
            shares.append((now - t0, [sched(g) for g in groups]))
            last = now
        if os.path.exists(whole):
            break
        time.sleep(0.005)
    first = next((t for t, s in sizes if s > 0), -1.0)
    still, still_at, changed, seen = 0.0, 0.0, sizes[0][0], None
    most = {}
    for t, s in sizes:
        if s != seen:
            if s > 0 and t - changed > still:
                still, still_at = t - changed, changed
            changed, seen = t, s
        most[int(t * 2)] = max(most.get(int(t * 2), 0), s)
    rates, before = [], 0
    for k in range(min(most), max(most) + 1):
        s = max(most.get(k, before), before)
        rates.append("%d" % ((s - before) / 0.5e6))
        before = s
    cpu = []
    for (ta, a), (tb, b) in zip(shares, shares[1:]):
        span = (tb - ta) * 1e7  # ns in 1% of the span
        cpu.append("/".join(":".join("%d" % ((y[i] - x[i]) / span) for i in range(3)) for x, y in zip(a, b)))
    print("first byte %.3f s, still at most %.3f s (at %.3f s); MB/s each 0.5 s: %s; user:system:waiting %% each 0.5 s: %s"
          % (first, still, still_at, " ".join(rates), " ".join(cpu)))


main()
