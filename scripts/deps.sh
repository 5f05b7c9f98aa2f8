#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# `deps.sh bench` also installs what make bench compares against and draws
# with: a private ssh server and its client for the copies by scp and rsync,
# rsync, magic-wormhole with a mailbox server of its own (the transit relay is
# in the list above), and gnuplot without X for the chart.
#
# Right after a machine boots, another package manager (unattended upgrades,
# say) may hold the Debian package locks for a while: apt-get then fails at
# once. So each apt-get step here waits for the locks, saying so in one line,
# up to KORVEL_LOCK_WAIT seconds (180 unless set), and fails with a clear line
# after that. apt-get's own DPkg::Lock::Timeout covers only the dpkg locks
# (not the package lists' lock that "apt-get update" takes, nor the
# download cache's), and it waits without a word: the waiting is done here.
set -eu
packages="cmake g++ make pkg-config libncurses-dev libsodium-dev libssl-dev libxxhash-dev libzstd-dev libgtest-dev tmux python3 man-db magic-wormhole-transit-relay xkcdpass dosfstools"
[ "${1:-}" = bench ] && packages="$packages openssh-server openssh-client rsync magic-wormhole python3-magic-wormhole-mailbox-server gnuplot-nox"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "Missing packages:$missing. Install them as root: apt-get install$missing" >&2
    exit 1
fi
lock_wait=${KORVEL_LOCK_WAIT:-180}
case $lock_wait in '' | *[!0-9]*) echo "KORVEL_LOCK_WAIT must be a number of seconds, not '$lock_wait'" >&2; exit 1 ;; esac
errors=$(mktemp "${TMPDIR:-/tmp}/korvel-deps.XXXXXX")
trap 'rm -f "$errors"' EXIT
waited_since=

# apt_get ARGS...: apt-get ARGS as root, tried again while the only failure
# is a lock that another package manager holds, until lock_wait seconds have
# passed since the first wait (one wait covers both steps).
apt_get() {
    local lock
    while :; do
        if $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=0 "$@" </dev/null 2>"$errors"; then
            cat "$errors" >&2
            return 0
        fi
        # apt's own words when a lock is taken: "Could not get lock PATH. It is
        # held by ...", "Unable to acquire the dpkg frontend lock (PATH) ...",
        # "Unable to lock directory PATH".
        if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$errors"; then
            cat "$errors" >&2
            return 1
        fi
        lock=$(grep -oE '/[^ ,()]*lock[a-z-]*|/var/lib/apt/lists/' "$errors" | head -n 1)
        if [ -z "$waited_since" ]; then
            waited_since=$SECONDS
            echo "Another package manager holds ${lock:-the package lock} (unattended upgrades after boot, say): waiting for it, ${lock_wait} s at most..."
        fi
        if [ $((SECONDS - waited_since)) -ge "$lock_wait" ]; then
            echo "Gave up after ${lock_wait} s: another package manager still holds ${lock:-the package lock}. Run this again once it has finished." >&2
            return 1
        fi
        sleep 1
    done
}

echo "Installing:$missing"
apt_get update -qq
apt_get install -y -qq $missing
