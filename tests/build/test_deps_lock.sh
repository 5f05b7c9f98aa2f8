#!/bin/bash
# The install step while another package manager holds the Debian locks, as
# unattended upgrades do after boot: the real locks are taken here (as apt
# takes them, with fcntl), and scripts/deps.sh, finding one package missing,
# must say in one line that it waits, go on once the locks are let go, and
# give up with a clear line when they are held past its limit.
# Each case: the locks held, and whether they are let go before the limit.
# The package "missing" is tmux, which is installed: a stand-in dpkg-query
# says it is not, so apt-get runs for real and finds nothing to do.
# Usage: test_deps_lock.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
[ "$(id -u)" -eq 0 ] || { echo "skipped: holding the Debian package locks needs root"; exit 77; }
command -v apt-get >/dev/null && command -v python3 >/dev/null ||
    { echo "skipped: needs apt-get and python3"; exit 77; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/korvel-deps-lock.XXXXXX")
HOLDER=
release() {
    [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null && wait "$HOLDER" 2>/dev/null
    HOLDER=
}
# The locks are never left held: not when the test ends, however it ends.
trap 'release; rm -rf "$SCRATCH"' EXIT
trap 'exit 1' INT TERM HUP

mkdir "$SCRATCH/bin"
cat >"$SCRATCH/bin/dpkg-query" <<'SH'
#!/bin/sh
# tmux reads as not installed; every other question goes to the real dpkg-query.
for a in "$@"; do [ "$a" = tmux ] && { echo "unknown ok not-installed"; exit 0; }; done
exec /usr/bin/dpkg-query "$@"
SH
chmod +x "$SCRATCH/bin/dpkg-query"

# hold LOCK...: takes the locks as apt does and keeps them until released
# (60 s at most, so a test killed outright cannot leave them held for long).
hold() {
    python3 - "$@" >"$SCRATCH/held" <<'PY' &
import fcntl, os, sys, time
fds = [os.open(p, os.O_RDWR | os.O_CREAT, 0o640) for p in sys.argv[1:]]
for fd in fds:
    fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
PY
    HOLDER=$!
    for _ in $(seq 200); do
        grep -q held "$SCRATCH/held" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "--- the locks could not be taken (another package manager holds them now?)"
    return 1
}

# until_shown FILE REGEX SECONDS PID: FILE shows REGEX while PID still runs.
until_shown() {
    local deadline=$((SECONDS + $3))
    while [ $SECONDS -le $deadline ]; do
        grep -Eq -- "$2" "$1" && return 0
        kill -0 "$4" 2>/dev/null || { grep -Eq -- "$2" "$1"; return; }
        sleep 0.1
    done
    return 1
}

failed=0
passed=0
fail() { echo "FAILED: $1"; sed 's/^/    /' "$SCRATCH/out"; failed=$((failed + 1)); }
pass() { echo "ok: $1"; passed=$((passed + 1)); }

LISTS=/var/lib/apt/lists/lock
FRONTEND=/var/lib/dpkg/lock-frontend
DPKG=/var/lib/dpkg/lock
while read -r name release_first locks; do
    hold $locks || { failed=$((failed + 1)); continue; }
    if [ "$release_first" = yes ]; then limit=120; else limit=3; fi
    PATH="$SCRATCH/bin:$PATH" KORVEL_LOCK_WAIT=$limit bash "$SRC/scripts/deps.sh" >"$SCRATCH/out" 2>&1 &
    deps=$!
    if ! until_shown "$SCRATCH/out" "waiting for it, $limit s at most" 60 "$deps"; then
        release
        wait "$deps"
        fail "$name: deps.sh did not say that it waits"
        continue
    fi
    if [ "$release_first" = yes ]; then
        kill -0 "$deps" 2>/dev/null || { release; fail "$name: deps.sh ended while the locks were held"; continue; }
        release
        wait "$deps"
        rc=$?
        lines=$(grep -c "waiting for it" "$SCRATCH/out")
        if [ "$rc" -eq 0 ] && [ "$lines" -eq 1 ]; then
            pass "$name: deps.sh waited, said so once, and went on when the locks were let go"
        else
            fail "$name: deps.sh ended with status $rc after saying $lines times that it waits"
        fi
    else
        wait "$deps"
        rc=$?
        release
        if [ "$rc" -ne 0 ] && grep -q "^Gave up after $limit s: another package manager still holds /" "$SCRATCH/out"; then
            pass "$name: deps.sh gave up after its limit with a clear line"
        else
            fail "$name: deps.sh ended with status $rc past its limit, without the line that says why"
        fi
    fi
done <<EOF
package-lists-held yes $LISTS
dpkg-locks-held yes $FRONTEND $DPKG
held-past-the-limit no $LISTS $FRONTEND $DPKG
EOF
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
