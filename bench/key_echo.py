#!/usr/bin/env python3
"""Key echo latency of a station: two stations are linked through vantor on
pseudo-terminals of 80x25 (no tmux in between), and the time from writing a
key that moves the highlight to the first byte of the redraw is measured.

    bench/key_echo.py VANTOR KORVEL [PRESSES [APART_MS]]

Without APART_MS each key is written once the last redraw has been quiet for
20 ms; with it, keys are written APART_MS after one another whatever came
back, as a held-down key repeats (20 ms: fifty a second).
"""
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


def main():
    vantor, korvel = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    presses = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    apart = float(sys.argv[4]) / 1000 if len(sys.argv) > 4 else None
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
        a = spawn(vantor, korvel, root, "a", env)
        if not read_until(a[1], b"Waiting"):
            sys.exit("the first station did not start")
        b = spawn(vantor, korvel, root, "b", env)
        if not (read_until(a[1], b"Local disk:") and read_until(b[1], b"Local disk:")):
            sys.exit("the stations did not show their screens")
        drain(a[1], 0.3)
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
        times.sort()
        how = "once the redraw was quiet for 20 ms" if apart is None else "%.0f ms apart" % (apart * 1000)
        print("key echo over %d presses %s: median %.2f ms, mean %.2f ms, worst %.2f ms "
              "(key written to the terminal until the redraw starts)"
              % (len(times), how, times[len(times) // 2], sum(times) / len(times), times[-1]))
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
