#!/usr/bin/env python3
"""A crafted peer for the end-to-end tests: it waits at a local socket as the
first vantor would, greets the joining host, waits for the station's hello and
then sends what a scene names, byte by byte, logging the types of the frames
the station sends back (one line each, "TYPE LENGTH", and for an answer its
offer number and verdict) to LOG. It sends heartbeats while it waits and ends
when the station closes the link, or after it sent the quit notice.

    crafted_peer.py SOCKET SCENE LOG
"""
import os
import select
import socket
import struct
import sys
import time

GREETING = b"vantor link 1\0"


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def hello():
    return bytes([6]) + struct.pack("<i", 1)


def offer(number, path, size=5, kind=0, mode=0o644):
    return (bytes([7]) + struct.pack("<i", number) + bytes([kind]) + struct.pack("<q", size) +
            struct.pack("<q", 1700000000) + struct.pack("<i", 0) + struct.pack("<i", mode) + path + b"\0")


def link_offer(number, path, target):
    """A link's offer: its target after the path, ended by the message's last 0."""
    return offer(number, path, size=0, kind=2, mode=0o777) + target + b"\0"


def batch_end(offers):
    return bytes([9]) + struct.pack("<i", offers) + bytes([0])


def block(number, data):
    return bytes([3]) + struct.pack("<i", number) + struct.pack("<i", len(data)) + data + b"\0"


def header(size, name):
    return bytes([2]) + struct.pack("<i", size) + name + b"\0"


def answer(number, verdict, reason):
    return bytes([8]) + struct.pack("<i", number) + bytes([verdict]) + bytes(12) + reason + b"\0"


def text(line):
    return bytes([1]) + line + b"\0" + bytes(3)


QUIT = bytes([1, 27, 0]) + bytes(3)

# What each scene sends once the station said hello: a list of frames, and
# whether the peer then ends the run with the quit notice.
SCENES = {
    # An offer this station cannot read (its permission bits are beyond
    # 07777), its block right behind it as a pipelined sender sends it, and a
    # line after: the block is dropped with the refusal, the run goes on.
    "refused-block": ([offer(1, b"x", mode=0o170000), block(0, b"hello"), text(b"after the refused file")], False),
    # A text message of 2000 bytes.
    "long-frame": ([bytes([1]) + b"y" * 1998 + b"\0"], False),
    # An offer whose path is 994 bytes: one more than an offer may carry.
    "long-offer": ([offer(1, b"p" * 994)], False),
    # A refusal whose reason is 2000 bytes.
    "long-reason": ([answer(7, 3, b"r" * 2000)], False),
    # A folder with links a hostile peer offers: one inside, one that leads
    # out, an absolute one, one whose target holds a 0, then a link and a
    # file of the same name (the file must not be written through the link),
    # a link at the top, and the batch's end.
    "hostile-links": ([offer(1, b"t", size=0, kind=1, mode=0o755), link_offer(2, b"t/ok", b"in"),
                       link_offer(3, b"t/out", b"../../escape"), link_offer(4, b"t/abs", b"/tmp/escape"),
                       link_offer(5, b"t/zero", b"in\0/../../escape"), link_offer(6, b"t/f", b"g"),
                       offer(7, b"t/f"), block(0, b"hello"), link_offer(8, b"top", b"t"), batch_end(8),
                       text(b"after the links")], False),
    # A file of three blocks whose second block comes first.
    "out-of-order": ([header(3000, b"late"), block(1, b"z" * 1000)], False),
}


def main():
    path, scene, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    frames, quit_after = SCENES[scene]
    log = open(log_path, "w", buffering=1)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    listener.bind(path)
    listener.listen(1)
    print("Waiting for the other station", flush=True)
    conn, _ = listener.accept()
    conn.sendall(frame(GREETING))
    got = b""
    sent = False
    last_out = time.monotonic()
    deadline = time.monotonic() + 60
    greeted = False
    while time.monotonic() < deadline:
        ready, _, _ = select.select([conn], [], [], 0.5)
        if time.monotonic() - last_out > 1:
            conn.sendall(frame(b""))
            last_out = time.monotonic()
        if not ready:
            continue
        chunk = conn.recv(65536)
        if not chunk:
            log.write("closed\n")
            return 0
        got += chunk
        while len(got) >= 4:
            (n,) = struct.unpack("<I", got[:4])
            if len(got) < 4 + n:
                break
            payload, got = got[4:4 + n], got[4 + n:]
            if not greeted:
                greeted = payload == GREETING
                continue
            if n == 0:
                continue
            line = "%d %d" % (payload[0], n)
            if payload[0] == 8 and n >= 6:
                line += " offer %d verdict %d" % (struct.unpack("<i", payload[1:5])[0], payload[5])
            log.write(line + "\n")
            if payload[0] == 6 and not sent:
                conn.sendall(b"".join(frame(f) for f in frames))
                last_out = time.monotonic()
                sent = True
                log.write("sent\n")
                if quit_after:
                    conn.sendall(frame(QUIT))
    return 1


if __name__ == "__main__":
    sys.exit(main())
