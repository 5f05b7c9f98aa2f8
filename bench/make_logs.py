#!/usr/bin/env python3
# Writes a folder of service logs for the slow-link rows of make bench: lines
# as services write them (a timestamp to the microsecond, a level, a service
# and host of a few, a request id, a path, a status, a duration, a byte
# count), the numbers drawn at random, so that they compress as real logs do
# and not as one line repeated.
#
#   make_logs.py FOLDER TOTAL_BYTES [FILES]
import os
import random
import sys

SERVICES = ["auth-gateway", "billing-worker", "catalog-api", "search-indexer", "session-store",
            "mail-relay", "image-resizer", "order-service", "inventory-sync", "metrics-agent"]
LEVELS = ["INFO"] * 14 + ["DEBUG"] * 6 + ["WARN"] * 2 + ["ERROR"]
PATHS = ["/api/v2/orders", "/api/v2/orders/{id}", "/api/v1/users/{id}/profile", "/healthz", "/api/v2/cart",
         "/api/v1/search", "/static/img/{id}.jpg", "/api/v2/payments/{id}/capture", "/login", "/logout"]
METHODS = ["GET"] * 6 + ["POST"] * 3 + ["PUT", "DELETE"]
STATUS = [200] * 30 + [201, 204, 301, 304, 400, 401, 403, 404, 404, 500, 502, 503]
MESSAGES = [
    "request completed method={m} path={p} status={s} duration_ms={d:.3f} bytes={b} client={ip}",
    "cache miss key=user:{n}:profile ttl=300 backend=redis-{r}",
    "connection pool stats active={a} idle={i} waiting={w} max=64",
    "retrying upstream call attempt={r} of 5 after {d:.1f} ms: connection reset by peer",
    "job {n} finished in {d:.2f} s, {b} records processed, {a} skipped",
    "slow query took {d:.1f} ms: SELECT * FROM orders WHERE customer_id = {n} ORDER BY created_at DESC LIMIT 50",
]


def line(rng, t):
    svc = rng.choice(SERVICES)
    msg = rng.choice(MESSAGES).format(
        m=rng.choice(METHODS), p=rng.choice(PATHS).replace("{id}", str(rng.randrange(1, 10 ** 7))),
        s=rng.choice(STATUS), d=rng.expovariate(1 / 40.0), b=rng.randrange(0, 200000),
        ip="10.%d.%d.%d" % (rng.randrange(256), rng.randrange(256), rng.randrange(1, 255)),
        n=rng.randrange(1, 10 ** 6), r=rng.randrange(1, 6), a=rng.randrange(64), i=rng.randrange(64),
        w=rng.randrange(8))
    secs = int(t)
    stamp = "2026-%02d-%02dT%02d:%02d:%02d.%06dZ" % (
        11 + secs // (86400 * 30) % 2, 1 + secs // 86400 % 28, secs // 3600 % 24, secs // 60 % 60, secs % 60,
        int((t - secs) * 1e6))
    return "%s %-5s [%s] host=node-%02d req=%016x %s\n" % (
        stamp, rng.choice(LEVELS), svc, rng.randrange(1, 13), rng.getrandbits(64), msg)


def main():
    folder, total = sys.argv[1], int(sys.argv[2])
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20270104)
    t = 1700000000.0 % (86400 * 60)
    each = total // files
    for f in range(files):
        with open(os.path.join(folder, "service-%02d.log" % f), "w") as out:
            written = 0
            chunk = []
            while written < each:
                t += rng.expovariate(1 / 0.004)
                s = line(rng, t)
                chunk.append(s)
                written += len(s)
                if len(chunk) >= 4096:
                    out.write("".join(chunk))
                    chunk = []
            out.write("".join(chunk))


main()
