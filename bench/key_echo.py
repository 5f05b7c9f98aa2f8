#!/usr/bin/env python3
"""Key echo latency of a station: two stations are linked through vantor on
pseudo-terminals of 80x25 (no tmux in between), and the time from writing a
key that moves the highlight to the first byte of the redraw is measured.

    bench/key_echo.py VANTOR KORVEL [PRESSES [APART_MS]] [--copying BYTES]

Without APART_MS each key is written once the last redraw has been quiet for
20 ms; with it, keys are written APART_MS after one another whatever came
back, as a held-down key repeats (20 ms: fifty a second).

With --copying, each station first sends the other a file of BYTES (data
throughout, a random piece of 16 MiB over and over: a sparse file's holes
would go as lengths, and no compression shrinks it), both at once, and
the keys are pressed 50 ms apart while both copies stream. The screen then
redraws all the time, so a key's echo is the redraw of the entry it
highlights (that entry's name in the highlight's colour), not the first byte.
The presses stop when a copy ends (a received file then joins the list and
the entry below the highlight is another); the line says so.
"""
import re
import os
import pty
import select
import shutil
import signal
import struct
import sys
import tempfile
import time
import fcntl
import termios

UP, DOWN, ESC = b"\x1bOA", b"\x1bOB", b"\x1b"  # as xterm sends them in keypad mode


def spawn(vantor, korvel, root, name, env):
    where = os.path.join(root, name)
    os.makedirs(where, exist_ok=True)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(where)
        os.execve(vantor, [vantor, "--program", korvel, "--local", os.path.join(root, "sock")], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    return pid, fd


def read_until(fd, text, limit=10.0):
    seen = b""
    end = time.monotonic() + limit
    while text not in seen and time.monotonic() < end:
        if select.select([fd], [], [], 0.05)[0]:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                break
    return text in seen


def drain(fd, quiet=0.02):
    while select.select([fd], [], [], quiet)[0]:
        try:
            os.read(fd, 65536)
        except OSError:
            return


F1 = b"\x1bOP"
HIGHLIGHT = rb"\x1b\[43m(?:\x1b\[[0-9;]*m)*"  # the brown background, as xterm-256color sets it


def grow(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def part_size(where, name):
    return grow(os.path.join(where, "." + name + ".korvel-part"))


def echo_while_copying(root, a, b, presses):
    """Both send their big file, then keys on a, 50 ms apart, each timed
    until its entry shows highlighted; b's screen is read all along."""
    fds = [a[1], b[1]]

    def copying_both():
        return part_size(os.path.join(root, "a"), "bigB") > 0 and part_size(os.path.join(root, "b"), "bigA") > 0

    def pump(until, fd_watch=None, pattern=None):
        seen = b""
        while True:
            left = until - time.perf_counter()
            if left <= 0:
                return None
            ready = select.select(fds, [], [], left)[0]
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    data = b""
                if fd == fd_watch and pattern is not None:
                    seen += data
                    if pattern.search(seen):
                        return time.perf_counter()

    for fd in fds:  # ".", "..", the big file: two down, then F1
        os.write(fd, DOWN)
        pump(time.perf_counter() + 0.1)
        os.write(fd, DOWN)
        pump(time.perf_counter() + 0.1)
        os.write(fd, F1)
    end = time.perf_counter() + 20
    while time.perf_counter() < end and (part_size(os.path.join(root, "a"), "bigB") <= 0
                                         or part_size(os.path.join(root, "b"), "bigA") <= 0):
        pump(time.perf_counter() + 0.05)
    if part_size(os.path.join(root, "a"), "bigB") <= 0 or part_size(os.path.join(root, "b"), "bigA") <= 0:
        sys.exit("the copies did not start both ways")
    pump(time.perf_counter() + 0.2)
    names = [b"k000", b"bigA"]
    times = []
    due = time.perf_counter()
    for i in range(presses):
        pump(due)
        if not copying_both():
            break
        due += 0.05
        key, name = (DOWN, names[0]) if i % 2 == 0 else (UP, names[1])
        start = time.perf_counter()
        os.write(a[1], key)
        shown = pump(start + 2, a[1], re.compile(HIGHLIGHT + re.escape(name)))
        if shown is None:
            if not copying_both():
                break  # the copy ended under this press
            sys.exit("no echo within 2 s while copying")
        times.append((shown - start) * 1000)
    if not times:
        sys.exit("the copies ended before the first press: a larger file is needed")
    return times, len(times) == presses


def echo_idle(a, presses, apart):
    times = []
    due = time.perf_counter()
    for i in range(presses):
        if apart is not None:
            while time.perf_counter() < due:
                time.sleep(min(0.001, due - time.perf_counter()) if due - time.perf_counter() > 0.0015 else 0)
            due += apart
        start = time.perf_counter()
        os.write(a[1], DOWN if i % 2 == 0 or apart is not None else UP)
        if not select.select([a[1]], [], [], 2)[0]:
            sys.exit("no echo within 2 s")
        times.append((time.perf_counter() - start) * 1000)
        if apart is None:
            drain(a[1])
        else:
            # What the redraw writes is read until the next key is due.
            while select.select([a[1]], [], [], max(0.0, due - time.perf_counter() - 0.001))[0]:
                os.read(a[1], 65536)
    return times


def main():
    args = sys.argv[1:]
    copying = None
    if "--copying" in args:
        at = args.index("--copying")
        copying = int(args[at + 1])
        del args[at:at + 2]
    vantor, korvel = os.path.abspath(args[0]), os.path.abspath(args[1])
    presses = int(args[2]) if len(args) > 2 else 40
    apart = float(args[3]) / 1000 if len(args) > 3 else None
    root = tempfile.mkdtemp(prefix="korvel-echo.")
    os.mkdir(os.path.join(root, "run"), 0o700)
    env = dict(os.environ, TERM="xterm-256color", XDG_RUNTIME_DIR=os.path.join(root, "run"))
    try:
        if apart is not None:
            # A list longer than the presses: every key moves the highlight
            # down, so no two keys drawn together undo each other.
            os.makedirs(os.path.join(root, "a"))
            for i in range(presses + 5):
                open(os.path.join(root, "a", "entry%03d" % i), "w").close()
        if copying is not None:
            for side, big in (("a", "bigA"), ("b", "bigB")):
                os.makedirs(os.path.join(root, side))
                with open(os.path.join(root, side, big), "wb") as f:
                    piece = os.urandom(16 << 20)
                    for at in range(0, copying, len(piece)):
                        f.write(piece[:copying - at])
                for i in range(10):
                    open(os.path.join(root, side, "k%03d" % i), "w").close()
        a = spawn(vantor, korvel, root, "a", env)
        if not read_until(a[1], b"Waiting"):
            sys.exit("the first station did not start")
        b = spawn(vantor, korvel, root, "b", env)
        if not (read_until(a[1], b"Local disk:") and read_until(b[1], b"Local disk:")):
            sys.exit("the stations did not show their screens")
        drain(a[1], 0.3)
        drain(b[1], 0.05)
        if copying is not None:
            times, still = echo_while_copying(root, a, b, presses)
            how = "while %d bytes stream each way at once" % copying
            what = "key written until its entry shows highlighted"
            if not still:
                what += "; the copies ended before the last press (%d of %d): a larger file is needed" % (len(times), presses)
        else:
            times = echo_idle(a, presses, apart)
            how = "once the redraw was quiet for 20 ms" if apart is None else "%.0f ms apart" % (apart * 1000)
            what = "key written to the terminal until the redraw starts"
        times.sort()
        print("key echo over %d presses %s: median %.2f ms, mean %.2f ms, worst %.2f ms (%s)"
              % (len(times), how, times[len(times) // 2], sum(times) / len(times), times[-1], what))
        os.write(a[1], ESC)
        for pid, fd in (a, b):
            read_until(fd, b"The run ended", 5)
            end = time.monotonic() + 5
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > end:
                    os.kill(pid, signal.SIGTERM)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.05)
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
