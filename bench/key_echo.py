#!/usr/bin/env python3
"""Key echo latency of a station: two stations are linked through vantor on
pseudo-terminals of 80x25 (no tmux in between), and the time from writing a
key that moves the highlight to the first byte of the redraw is measured.

    bench/key_echo.py VANTOR KORVEL [PRESSES]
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
    os.makedirs(where)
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
    root = tempfile.mkdtemp(prefix="korvel-echo.")
    os.mkdir(os.path.join(root, "run"), 0o700)
    env = dict(os.environ, TERM="xterm-256color", XDG_RUNTIME_DIR=os.path.join(root, "run"))
    try:
        a = spawn(vantor, korvel, root, "a", env)
        if not read_until(a[1], b"Waiting"):
            sys.exit("the first station did not start")
        b = spawn(vantor, korvel, root, "b", env)
        if not (read_until(a[1], b"Local disk:") and read_until(b[1], b"Local disk:")):
            sys.exit("the stations did not show their screens")
        drain(a[1], 0.3)
        times = []
        for i in range(presses):
            start = time.perf_counter()
            os.write(a[1], DOWN if i % 2 == 0 else UP)
            if not select.select([a[1]], [], [], 2)[0]:
                sys.exit("no echo within 2 s")
            times.append((time.perf_counter() - start) * 1000)
            drain(a[1])
        times.sort()
        print("key echo over %d presses: median %.2f ms, mean %.2f ms, worst %.2f ms "
              "(key written to the terminal until the redraw starts)"
              % (len(times), times[len(times) // 2], sum(times) / len(times), times[-1]))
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
