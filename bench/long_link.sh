#!/bin/bash
# The long links alone, for looking into what a round trip costs a copy: one
# pair of stations per round trip, each joined through its own bench_relay
# (each direction delayed by half the round trip), one copy on each pair that
# sets its window (the link's first), then LINK_RUNS rounds of one copy at each round
# trip in turn. Each line gives a copy's seconds from F1 until the file is
# there under its name, its MB/s, its ratio to the copy at 0 ms of the same
# round, and the window the sending host had at the copy's last block
# (KORVEL_WINDOW_LOG). make bench's long-link rows are the ones judged; this
# is the same measure, without the rest of the bench around it.
#
# With LINK_TRACE=1 each copy also gets a line from bench/link_trace.py: its
# MB/s each half second and, beside them, the share of a core each side ran
# (its own code, the kernel's) and waited for one (sender, receiver, relay),
# which tells a copy held back by one side from one held back by the machine.
#
#   bench/long_link.sh [BUILD_DIR] [RTT_MS...]     (round trips: 0 10 100 300)
#   BENCH_LINK_SIZE=bytes (3000000000)  LINK_RUNS=n (3)  LINK_TRACE=1
# Only loopback addresses are used.
here=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "$here" && cd "${1:-build}" && pwd) || exit 1  # relative to the tree, or absolute
shift
RTTS=("$@")
[ ${#RTTS[@]} -gt 0 ] || RTTS=(0 10 100 300)
[ "${RTTS[0]}" = 0 ] || RTTS=(0 "${RTTS[@]}")  # every ratio is to 0 ms
LINK_SIZE=${BENCH_LINK_SIZE:-3000000000} RUNS=${LINK_RUNS:-3} TRACE=${LINK_TRACE:-}
for p in vantor korvel bench_relay; do
    [ -x "$B/$p" ] || { echo "long_link: $B/$p is missing; run make build" >&2; exit 1; }
done
source "$here/tests/e2e/lib.sh" "$B/vantor" "$B/korvel"
set -u
RELAYS=() RECV=$E2E_ROOT
declare -A RELAY_OF=()
long_link_cleanup() {
    local p
    for p in "${RELAYS[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    [ "$RECV" != "$E2E_ROOT" ] && rm -rf "$RECV"
    e2e_cleanup
}
trap long_link_cleanup EXIT
trap 'exit 130' INT TERM
export KORVEL_WINDOW_LOG="$E2E_ROOT/window.log"
mkfifo "$E2E_ROOT/tick" && exec 9<>"$E2E_ROOT/tick"
tick() { read -r -t 0.001 -u 9; }  # as make bench watches a copy
SRC="$E2E_ROOT/link.bin"
head -c "$LINK_SIZE" /dev/urandom > "$SRC" && sync "$SRC" || exit 1
# The receivers write into memory where /dev/shm has room, as make bench's do.
if [ "$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1)" -gt $((LINK_SIZE + LINK_SIZE / 4)) ] 2>/dev/null; then
    RECV=$(mktemp -d /dev/shm/korvel-bench.XXXXXX) || RECV=$E2E_ROOT
fi

# pair RTT: RA<RTT> listens, RB<RTT> joins it through a relay holding each
# direction RTT/2 ms (2 MiB of room a ms, at least 64 MiB, as make bench's).
pair() {
    local rtt=$1 port relay code
    mkdir -p "$E2E_ROOT/ra$rtt" "$RECV/rb$rtt" && ln -f "$SRC" "$E2E_ROOT/ra$rtt/file.bin" || return 1
    port=$(free_port) && relay=$(free_port) || return 1
    start_station "RA$rtt" "$E2E_ROOT/ra$rtt" --listen "127.0.0.1:$port"
    wait_for "RA$rtt" "^Join code: " 10 >/dev/null || return 1
    code=$(screen "RA$rtt" | sed -n 's/^Join code: //p' | head -1)
    "$B/bench_relay" "$relay" "$port" $((rtt / 2)) $((rtt > 64 ? rtt : 64)) > "$E2E_ROOT/relay$rtt.out" 2>&1 &
    RELAYS+=($!)
    RELAY_OF[$rtt]=$!
    wait_until 5 grep -qs ready "$E2E_ROOT/relay$rtt.out" || return 1
    start_station "RB$rtt" "$RECV/rb$rtt" --connect "127.0.0.1:$relay" --code "$code"
    wait_for "RA$rtt" "Local disk:" 20 >/dev/null && wait_for "RB$rtt" "Local disk:" 20 >/dev/null &&
        select_entry "RA$rtt" "$E2E_ROOT/ra$rtt" file.bin >/dev/null
}

# copy RTT WHAT: one timed copy; prints its line. Sets ZERO_S at 0 ms.
ZERO_S=""
copy() {
    local rtt=$1 dst="$RECV/rb$1/file.bin" t0 t1 s w ratio tracer=""
    rm -f "$dst"
    t0=$EPOCHREALTIME
    if [ -n "$TRACE" ]; then
        python3 "$here/bench/link_trace.py" "$RECV/rb$rtt" "$t0" "$(pane_info "RA$rtt" '#{pane_pid}')" \
            "$(pane_info "RB$rtt" '#{pane_pid}')" "${RELAY_OF[$rtt]}" > "$E2E_ROOT/trace" &
        tracer=$!
    fi
    keys "RA$rtt" F1
    until [ -e "$dst" ]; do tick; done
    t1=$EPOCHREALTIME
    [ -n "$tracer" ] && wait "$tracer"
    cmp -s "$SRC" "$dst" || { echo "$2: the copy at $rtt ms differs from the file"; return 1; }
    rm -f "$dst"
    wait_for "RA$rtt" "F1: Send file|Sent '" 30 >/dev/null || { echo "$2: the sender at $rtt ms did not finish"; return 1; }
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    [ "$rtt" = 0 ] && ZERO_S=$s
    w=$(sed -n 's/^station 1: window \([0-9]*\) bytes.*/\1/p' "$KORVEL_WINDOW_LOG" | tail -1)
    awk -v s="$s" -v z="$ZERO_S" -v n="$LINK_SIZE" -v r="$rtt" -v w="${w:-0}" -v what="$2" \
        'BEGIN { printf "%-7s %3d ms: %7.3f s %6.0f MB/s %5.2f of 0 ms, window %g MiB\n", what, r, s, n / s / 1e6, z / s, w / 1048576 }'
    [ -n "$tracer" ] && sed 's/^/    /' "$E2E_ROOT/trace"
    return 0
}

echo "received into $RECV"
echo "a $LINK_SIZE-byte sealed copy through the relay at ${RTTS[*]} ms round trip; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)," \
    "$(awk '/^MemAvailable:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo) GiB of memory available"
for rtt in "${RTTS[@]}"; do pair "$rtt" || { echo "the stations at $rtt ms did not link"; exit 1; }; done
for rtt in "${RTTS[@]}"; do copy "$rtt" first || exit 1; done
for ((r = 1; r <= RUNS; r++)); do
    for rtt in "${RTTS[@]}"; do copy "$rtt" "round $r" || exit 1; done
done
