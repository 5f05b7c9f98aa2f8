#!/bin/bash
# make bench: one table of how fast a file crosses, each figure beside the
# anchor it is judged against, all from this one run. Every copy is of the same
# file and is compared byte for byte (cmp) with the original; rates are
# medians of BENCH_RUNS copies, with the slowest and the fastest beside them.
# Each KORVEL copy is made right after one copy of its anchor (the floor pair
# of the same socket, scp), so the ratios hold however the machine's pace
# drifts during the bench; the long links take their copies in turn.
#
#   floor     bench_floor: a minimal stop-and-wait pair and a plain byte
#             stream, on a Unix socket pair and on TCP 127.0.0.1; and the
#             stream on TCP with its file synced before it is closed, right
#             before each sealed TCP KORVEL copy (which syncs its file too)
#   KORVEL    two real stations through two vantor processes in a private tmux
#             server, on the local join and on the sealed TCP link, in each
#             mode vantor offers; the time runs from F1 until the copy is there
#             under its name (the receiver renames it into place only when whole)
#   scp       to a private sshd on 127.0.0.1 (its own config, host key and user
#             key in a scratch directory), over one master connection, with the
#             fastest of the ciphers tried; each copy is also timed until it
#             is on the disk (sync FILE), as KORVEL's are before their names
#   long link one sealed copy of a file that takes up to ten seconds to cross
#             (BENCH_LINK_SIZE) through bench_relay (each direction delayed by
#             half the round trip) at 0, 10, 100 and 300 ms, one pair of
#             stations per round trip, one warm-up copy per pair (the link's
#             first, shown beside the row), then the copies taken in turn; each
#             ratio is to 0 ms, so the relay's own CPU is in every figure;
#             beside each, the window the sending host had at the copy's last
#             block
#   slow link one sealed pair through bench_relay capped at 100 Mbit/s with a
#             10 ms round trip (a queue of 1 MiB a direction): a folder of
#             service logs (bench/make_logs.py, SLOW_SIZE bytes in 8 files) and
#             a file of noise of the same size, LONG_RUNS copies of each in
#             turn, each timed from F1 until it is there under its name and
#             checked; each as a ratio of the link's rate for its bytes (how
#             many times faster than its bytes could cross plain)
#   CPU       seconds of CPU per GB on sealed TCP, both korvel and both vantor
#             processes, beside scp's (its ssh master, the sshd processes, scp)
#   idle      bench/idle_cpu.sh: CPU of a linked idle pair, and the key echo
#   memory    the peak resident size (VmHWM) of each korvel after its copies
#   soak      both stations send a 10 MB file to each other at once, over and
#             over: files, bytes, bad copies, and each korvel's resident size
#             and open descriptors at the start and the end
#   tree      10,000 files of 1-8 KB (random sizes, random bytes) in 100
#             folders, tagged as one folder and sent by F1, on the local join,
#             on the sealed TCP link and through the 50 ms relay, each copy
#             right after one by scp -r; timed from F1 until the folder is
#             there under its name (only a whole folder is), checked by diff -r
#   large     a file 15 times the size (3 GB), made of 15 copies of the file,
#             on the sealed TCP link, each copy right after one of the file on
#             the same link
#   field     bench/field.sh: rsync -a over scp's master connection and
#             magic-wormhole through a mailbox and a transit relay of the
#             bench's own on 127.0.0.1, each copy of the file and of the tree
#             right before the sealed TCP KORVEL copy (with scp's), timed until
#             on the disk; a table of them beside KORVEL, and a chart of it
#             (BENCH_CHART, bench/chart.png: gnuplot)
#
#   bench/run.sh [BUILD_DIR]
#   BENCH_SIZE=bytes (200000000)  BENCH_RUNS=n (5)  BENCH_IDLE=seconds (10)
#   BENCH_QUICK=1: 20 MB, 3 runs, 3 s idle, 10 s soak   BENCH_COPY_LIMIT=seconds (120)
#   BENCH_SOAK=seconds (60)  BENCH_TREE_FILES=n (10000)  BENCH_LONG_RUNS=n (3): copies of the tree, the large file
#                     and the long links' file
#   BENCH_QUICK=1 also: 2000 files in 20 folders, one copy each of the tree and the large file
#   BENCH_LINK_SIZE=bytes (ten seconds of the sealed TCP copy's median rate, in whole copies
#                     of the file; 100000000 with BENCH_QUICK=1): the file of the long links
#   BENCH_SLOW_SIZE=bytes (80000000; 20000000 with BENCH_QUICK=1): the slow link's logs, and its noise
#   BENCH_RESUME_SIZE=bytes (1900000000; 10 times BENCH_SIZE with BENCH_QUICK=1): the large resume's file
# Only loopback addresses are used.
here=$(cd "$(dirname "$0")/.." && pwd)
B=$(cd "$here/${1:-build}" && pwd) || exit 1
if [ -n "${BENCH_QUICK:-}" ]; then
    SIZE=${BENCH_SIZE:-20000000} RUNS=${BENCH_RUNS:-3} IDLE=${BENCH_IDLE:-3} SOAK=${BENCH_SOAK:-10}
    TREE_FILES=${BENCH_TREE_FILES:-2000} LONG_RUNS=${BENCH_LONG_RUNS:-1}
    LINK_SIZE=${BENCH_LINK_SIZE:-100000000} SLOW_SIZE=${BENCH_SLOW_SIZE:-20000000}
else
    SIZE=${BENCH_SIZE:-200000000} RUNS=${BENCH_RUNS:-5} IDLE=${BENCH_IDLE:-10} SOAK=${BENCH_SOAK:-60}
    TREE_FILES=${BENCH_TREE_FILES:-10000} LONG_RUNS=${BENCH_LONG_RUNS:-3}
    LINK_SIZE=${BENCH_LINK_SIZE:-}  # set once the sealed TCP copy's rate is known
    SLOW_SIZE=${BENCH_SLOW_SIZE:-80000000}
fi
# The tree: a hundred files a folder. The large file: 15 copies of the file.
TREE_FOLDERS=$(((TREE_FILES + 99) / 100)) LARGE_PARTS=15
LARGE_SIZE=$((LARGE_PARTS * SIZE))
COPY_LIMIT=${BENCH_COPY_LIMIT:-120}
for p in vantor korvel bench_floor bench_relay; do
    [ -x "$B/$p" ] || { echo "bench: $B/$p is missing; run make build" >&2; exit 1; }
done

source "$here/tests/e2e/lib.sh" "$B/vantor" "$B/korvel"
set -u
BG_PIDS=()
bench_cleanup() {
    local p
    [ -S "$SSH_CTL" ] && ssh -O exit -o ControlPath="$SSH_CTL" 127.0.0.1 2>/dev/null
    for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${LINK_RECV:-}" ] && [ "$LINK_RECV" != "$E2E_ROOT" ] && rm -rf "$LINK_RECV"
    e2e_cleanup
}
SSH_DIR="$E2E_ROOT/ssh"
SSH_CTL="$SSH_DIR/ctl"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

RESULTS="$E2E_ROOT/results"
: > "$RESULTS"
# Each host notes its window at a transfer's last block here (the tmux server,
# started later, passes it to every station).
export KORVEL_WINDOW_LOG="$E2E_ROOT/window.log"
SRC="$E2E_ROOT/src/file.bin"
mkdir -p "$E2E_ROOT/src" "$E2E_ROOT/out"
# A pause without a process per tick: a read that times out on an idle fifo.
mkfifo "$E2E_ROOT/tick" && exec 9<>"$E2E_ROOT/tick"
# A copy is watched every millisecond: a 200 MB copy takes about 0.13 s, and
# a coarser look would add half of it on average to every KORVEL row (the
# floor rows time themselves).
tick() { read -r -t 0.001 -u 9; }

# Noise that no compression or pattern helps: the copies carry it as it is.
head -c "$SIZE" /dev/urandom > "$SRC" || exit 1

log() { echo "bench: $*" >&2; }
record() { echo "$1 $2" >> "$RESULTS"; }          # KEY SECONDS
record_failure() { echo "$1 FAIL $2" >> "$RESULTS"; }  # KEY FAIL reason
record_na() { echo "$1 NA $2" >> "$RESULTS"; }        # KEY NA reason
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
source "$here/bench/field.sh"

# copied KEY DST SECONDS: records the time when DST is the same file as SRC.
copied() {
    if cmp -s "$SRC" "$2"; then
        record "$1" "$3"
    else
        record_failure "$1" "the copy differs from the file"
    fi
    rm -f "$2"
}

# --- the floor ---------------------------------------------------------------------

floor_once() {  # floor_once KEY pair|stream unix|tcp [LISTEN_PORT CONNECT_PORT]: one copy
    local key=$1 t
    shift
    local dst="$E2E_ROOT/out/floor.bin"
    if t=$("$B/bench_floor" "$1" "$2" "$SRC" "$dst" "${@:3}"); then
        copied "$key" "$dst" "$t"
    else
        record_failure "$key" "bench_floor failed"
    fi
}

# synced_after COMMAND...: COMMAND, then one copy by the plain stream on TCP
# that syncs its file (synced_tcp), the floor of the sealed TCP copy after it.
synced_after() { "$@"; floor_once synced_tcp synced tcp; }

floor() {  # floor KEY pair|stream unix|tcp: RUNS copies
    for ((r = 1; r <= RUNS; r++)); do floor_once "$@"; done
}

# --- relays ------------------------------------------------------------------------

# start_relay ONE_WAY_MS TARGET_PORT [CAP_MIB [RATE_MBIT]]: sets RELAY_PORT and RELAY_PID.
start_relay() {
    RELAY_PORT=$(free_port) || return 1
    "$B/bench_relay" "$RELAY_PORT" "$2" "$1" ${3:+"$3"} ${4:+"$4"} > "$E2E_ROOT/relay.out" 2>&1 &
    RELAY_PID=$!
    BG_PIDS+=("$RELAY_PID")
    wait_until 5 grep -q ready "$E2E_ROOT/relay.out"
}
stop_relay() { kill "$RELAY_PID" 2>/dev/null; wait "$RELAY_PID" 2>/dev/null; }

# --- long links: one sealed pair per round trip, each through its own relay ---

# What a long link costs a copy beyond the bytes is fixed: the file's offer
# waits one round trip for its answer before any byte goes (a refusal or a
# point to resume from must be known first), and the bytes take half a round
# trip to arrive. At 300 ms that is 0.45 s, which a copy of the bench's file
# (a fraction of a second at 0 ms) would be mostly made of; the rows are of a
# copy that runs about ten seconds at 0 ms, ten seconds of the sealed TCP
# copy's median rate (12 GB at 1.2 GB/s; less where the memory or the disk is
# short, see make_link_file), in which 0.45 s is a few percent. The
# window a link has grown stays with it for its next transfers, as TCP keeps
# its own across the writes of one connection; the first copy of each pair
# opens its window at its offer's answer to what that round trip holds at
# 1.5 GB/s (a link faster than that still grows it fourfold a round trip);
# it is shown beside the row, against the first copy at 0 ms, and the rows
# show what the round trip costs a link in use.
# LONG_RUNS copies at each round trip, and the first.
LINK_SRC="$E2E_ROOT/src/link.bin"
# The receiving stations write into memory (a directory of their own under
# /dev/shm, where it has room for a copy): a copy of many GB written to the
# disk leaves the disk writing it back through the copies after it, which
# then run at the disk's pace, whatever their round trip.
LINK_RECV=""
RELAY_RTTS=(0 10 100 300)
RELAY_KEYS=()
for rtt in "${RELAY_RTTS[@]}"; do RELAY_KEYS+=("k_rtt$rtt"); done

# relay_pair RTT: station RA<RTT> listens on 127.0.0.1, RB<RTT> joins it with
# the code through a relay holding each direction RTT/2 ms; A holds the file.
# The relay carries at most what it may hold over the delay: 2 MiB a
# millisecond (at least its usual 64 MiB) lets 2 GB/s through at any round
# trip, where its usual 64 MiB would cap the 300 ms row at 450 MB/s.
relay_pair() {
    local rtt=$1 port code RELAY_PORT RELAY_PID
    mkdir -p "$E2E_ROOT/ra$rtt" "$LINK_RECV/rb$rtt" && ln -f "$LINK_SRC" "$E2E_ROOT/ra$rtt/file.bin" || return 1
    port=$(free_port) || return 1
    start_station "RA$rtt" "$E2E_ROOT/ra$rtt" --listen "127.0.0.1:$port"
    wait_for "RA$rtt" "^Join code: " 10 >/dev/null || return 1
    code=$(screen "RA$rtt" | sed -n 's/^Join code: //p' | head -1)
    start_relay $((rtt / 2)) "$port" $((rtt > 64 ? rtt : 64)) || return 1
    start_station "RB$rtt" "$LINK_RECV/rb$rtt" --connect "127.0.0.1:$RELAY_PORT" --code "$code"
    wait_for "RA$rtt" "Local disk:" 20 >/dev/null && wait_for "RB$rtt" "Local disk:" 20 >/dev/null &&
        select_entry "RA$rtt" "$E2E_ROOT/ra$rtt" file.bin >/dev/null
}

# timed_f1 STATION KEY DST: F1 on STATION, then waits until DST is there; sets
# the caller's t0 and t1 to the times of the key and of the copy's arrival.
timed_f1() {
    local deadline
    t0=$(now)
    keys "$1" F1
    deadline=$((SECONDS + COPY_LIMIT))
    until [ -e "$3" ]; do
        [ $SECONDS -gt $deadline ] && { record_failure "$2" "no whole copy within ${COPY_LIMIT}s"; return 1; }
        tick
    done
    t1=$(now)
}

# relay_copy RTT [KEY]: one timed copy from RA<RTT> to RB<RTT>, and the
# window the sending host noted at its last block (KEY: k_rtt<RTT>).
relay_copy() {
    local rtt=$1 key=${2:-k_rtt$1} dst="$LINK_RECV/rb$1/file.bin" t0 t1
    rm -f "$dst"
    timed_f1 "RA$rtt" "$key" "$dst" || return 1
    if cmp -s "$LINK_SRC" "$dst"; then record "$key" "$(elapsed "$t0" "$t1")"; else record_failure "$key" "the copy differs from the file"; fi
    rm -f "$dst"
    wait_for "RA$rtt" "F1: Send file|Sent '" 30 >/dev/null || { record_failure "$key" "the sender did not finish"; return 1; }
    echo "${key}_win $(sed -n 's/^station 1: window \([0-9]*\) bytes.*/\1/p' "$KORVEL_WINDOW_LOG" | tail -1)" >> "$RESULTS"
}

# make_link_file: the long links' file. BENCH_LINK_SIZE bytes of noise when
# it is given; otherwise whole copies of the bench's file (noise too: no block
# compresses, and a copy is as slow as any bytes) making ten seconds of the
# sealed TCP copy's median rate, at least 600 MB, and no more than a third of
# the free disk or of the memory available (the file and one copy of it are
# there at once; once they no longer fit in memory beside each other, the
# copies wait for the disk, whatever the round trip).
make_link_file() {
    local rate parts free mem
    if [ -n "$LINK_SIZE" ]; then
        head -c "$LINK_SIZE" /dev/urandom > "$LINK_SRC"
        return
    fi
    # The table's median is worked out later; the same median of the copies' seconds here.
    rate=$(awk -v size="$SIZE" '$1 == "k_pipe_tcp" && $2 ~ /^[0-9.]+$/ { t[n++] = $2 }
        END { if (n == 0) exit
              for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
              m = n % 2 ? t[int(n / 2)] : (t[n / 2 - 1] + t[n / 2]) / 2; printf "%.0f", size / m / 1e6 }' "$RESULTS")
    parts=$(awk -v r="${rate:-0}" -v s="$SIZE" 'BEGIN { p = int(r * 1e6 * 10 / s + 0.5); m = int((600000000 + s - 1) / s); print (p > m ? p : m) }')
    free=$(df --output=avail -B1 "$E2E_ROOT" | tail -1)
    mem=$(awk '/^MemAvailable:/ { printf "%.0f", $2 * 1024 }' /proc/meminfo)
    [ -n "$mem" ] && [ "$mem" -lt "$free" ] && free=$mem
    while [ $parts -gt 1 ] && [ $((3 * parts * SIZE)) -gt "$free" ]; do parts=$((parts - 1)); done
    LINK_SIZE=$((parts * SIZE))
    log "long links: $parts copies of the file, $LINK_SIZE bytes (the sealed TCP copy's median: ${rate:-not measured} MB/s)"
    for ((i = 0; i < parts; i++)); do cat "$SRC"; done > "$LINK_SRC"
}

# long_links: all four pairs linked at once, one warm-up copy on each (noted
# as k_rtt<RTT>_first), then LONG_RUNS rounds of one copy at each round trip, so
# every round trip sees the same drift of the machine.
long_links() {
    local rtt r
    declare -A up=()
    make_link_file || { record_failure k_rtt0 "the file could not be made"; return; }
    # Written out now, so that no copy waits for the disk writing it.
    sync "$LINK_SRC"
    LINK_RECV=$E2E_ROOT
    if [ "$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1)" -gt $((LINK_SIZE + LINK_SIZE / 4)) ] 2>/dev/null; then
        LINK_RECV=$(mktemp -d /dev/shm/korvel-bench.XXXXXX) || LINK_RECV=$E2E_ROOT
    fi
    log "long links: the receiving stations write into $LINK_RECV"
    for rtt in "${RELAY_RTTS[@]}"; do
        if relay_pair "$rtt"; then up[$rtt]=1; else record_failure "k_rtt$rtt" "the stations did not link"; fi
    done
    for rtt in "${RELAY_RTTS[@]}"; do
        [ -n "${up[$rtt]:-}" ] && { relay_copy "$rtt" "k_rtt${rtt}_first" ||
            { up[$rtt]=""; record_failure "k_rtt$rtt" "the warm-up copy failed"; }; }
    done
    for ((r = 1; r <= LONG_RUNS; r++)); do
        for rtt in "${RELAY_RTTS[@]}"; do
            [ -n "${up[$rtt]:-}" ] && { relay_copy "$rtt" || up[$rtt]=""; }
        done
    done
    for rtt in "${RELAY_RTTS[@]}"; do end_station "RA$rtt"; end_station "RB$rtt"; done
    rm -f "$LINK_SRC" "$E2E_ROOT"/ra*/file.bin
    [ "$LINK_RECV" != "$E2E_ROOT" ] && rm -rf "$LINK_RECV"
}

# --- a slow link: 100 Mbit/s, 10 ms round trip ---------------------------------

# Where the link, not the stations, holds a copy back: compressible logs
# should cross many times faster than their bytes could, noise about as fast
# as the link carries bytes. One pair for both, so the copies take turns.
SLOW_MBIT=100 SLOW_RTT=10
SLOW_KEYS=(k_slow_logs k_slow_noise)
# slow_copy KEY NAME: one timed copy of SA's NAME (a folder is tagged) to SB.
slow_copy() {
    local key=$1 name=$2 src="$E2E_ROOT/sa/$2" dst="$E2E_ROOT/sb/$2" t0 t1
    rm -rf "$dst"
    select_entry SA "$E2E_ROOT/sa" "$name" >/dev/null || { record_failure "$key" "could not select $name"; return 1; }
    [ -d "$src" ] && keys SA Insert
    timed_f1 SA "$key" "$dst" || return 1
    if diff -r "$src" "$dst" >/dev/null 2>&1; then record "$key" "$(elapsed "$t0" "$t1")"; else record_failure "$key" "the copy differs"; fi
    rm -rf "$dst"
    wait_for SA "F1: Send file|Sent " 30 >/dev/null || { record_failure "$key" "the sender did not finish"; return 1; }
}
slow_link() {
    local port code r RELAY_PORT RELAY_PID
    mkdir -p "$E2E_ROOT/sa" "$E2E_ROOT/sb"
    python3 "$here/bench/make_logs.py" "$E2E_ROOT/sa/logs" "$SLOW_SIZE" 8 || { record_failure k_slow_logs "the logs could not be made"; return; }
    head -c "$SLOW_SIZE" /dev/urandom > "$E2E_ROOT/sa/noise.bin" || { record_failure k_slow_noise "the noise could not be made"; return; }
    SLOW_LOGS_BYTES=$(du -sb --apparent-size "$E2E_ROOT/sa/logs" | cut -f1)
    port=$(free_port) || return
    start_station SA "$E2E_ROOT/sa" --listen "127.0.0.1:$port"
    wait_for SA "^Join code: " 10 >/dev/null || { record_failure k_slow_logs "the station did not listen"; return; }
    code=$(screen SA | sed -n 's/^Join code: //p' | head -1)
    start_relay $((SLOW_RTT / 2)) "$port" 1 "$SLOW_MBIT" || { record_failure k_slow_logs "the relay did not start"; return; }
    start_station SB "$E2E_ROOT/sb" --connect "127.0.0.1:$RELAY_PORT" --code "$code"
    if wait_for SA "Local disk:" 20 >/dev/null && wait_for SB "Local disk:" 20 >/dev/null; then
        for ((r = 1; r <= LONG_RUNS; r++)); do
            slow_copy k_slow_logs logs
            slow_copy k_slow_noise noise.bin
        done
    else
        record_failure k_slow_logs "the stations did not link"
    fi
    end_station SA; end_station SB; stop_relay
    rm -rf "$E2E_ROOT/sa" "$E2E_ROOT/sb"
}

# --- CPU per GB: KORVEL's four processes, scp's own ---------------------------

CPU_KEY=""  # set: korvel_copies notes the CPU of both stations and both hosts per copy
# ticks PID...: user + system clock ticks of the processes and their waited-for children.
ticks() {
    local p t=0 v
    for p in "$@"; do
        v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }')
        t=$((t + ${v:-0}))
    done
    echo "$t"
}
descendants() { local c; for c in $(children_of "$1"); do echo "$c"; descendants "$c"; done; }
ppid_of() { awk '{ print $4 }' "/proc/$1/stat" 2>/dev/null; }
korvel_cpu_pids() {
    local a b
    a=$(station_pid A) b=$(station_pid B)
    echo "$a $b $(ppid_of "$a") $(ppid_of "$b")"
}
# cpu_record KEY TICKS: CPU seconds per 10^9 bytes of the copy.
cpu_record() { echo "$1 $(awk -v t="$2" -v hz="$(getconf CLK_TCK)" -v s="$SIZE" 'BEGIN { printf "%.4f", t / hz / s * 1e9 }')" >> "$RESULTS"; }
SSHD_PID=""
scp_cpu_pids() {
    local master
    master=$(ssh -O check -o ControlPath="$SSH_CTL" 127.0.0.1 2>&1 | sed -n 's/.*pid=\([0-9]*\).*/\1/p')
    echo "$master $SSHD_PID $(descendants "$SSHD_PID")"
}

# --- KORVEL stations -----------------------------------------------------------------

vmhwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# local_pair [vantor options]: A waits, B joins at a socket of the scratch dir.
local_pair() {
    end_station A; end_station B
    rm -f "$E2E_ROOT/link.sock"
    start_pair "$@" >/dev/null
}

# net_pair ONE_WAY_MS|- [vantor options]: A listens on 127.0.0.1, B joins with
# the code, straight or through a relay delaying each direction.
net_pair() {
    local delay=$1 port code join
    shift
    end_station A; end_station B
    port=$(free_port) || return 1
    start_station A "$DIR_A" --listen "127.0.0.1:$port" "$@"
    wait_for A "^Join code: " 10 >/dev/null || return 1
    code=$(screen A | sed -n 's/^Join code: //p' | head -1)
    join=$port
    if [ "$delay" != - ]; then
        start_relay "$delay" "$port" || return 1
        join=$RELAY_PORT
    fi
    start_station B "$DIR_B" --connect "127.0.0.1:$join" --code "$code" "$@"
    wait_for A "Local disk:" 20 >/dev/null && wait_for B "Local disk:" 20 >/dev/null
}

PEAK_SENDER=0 PEAK_RECEIVER=0 PEAK_WHERE=""
# The anchor of the KORVEL row measured next: a command that makes one copy of
# it. One anchor copy runs right before each KORVEL copy, so a ratio compares
# copies made under the same conditions even when the machine's pace drifts
# over the minutes a bench takes.
ANCHOR_COPY=()
# korvel_copies KEY: F1 on A's file, RUNS times, each timed until B has it.
korvel_copies() {
    local key=$1 dst="$DIR_B/file.bin" t0 t1 a b cpu_pids cpu0
    select_entry A "$DIR_A" file.bin >/dev/null || { record_failure "$key" "could not select the file"; return; }
    for ((r = 1; r <= RUNS; r++)); do
        [ ${#ANCHOR_COPY[@]} -gt 0 ] && "${ANCHOR_COPY[@]}"
        rm -f "$dst"
        [ -n "$CPU_KEY" ] && { cpu_pids=$(korvel_cpu_pids); cpu0=$(ticks $cpu_pids); }
        timed_f1 A "$key" "$dst" || return
        copied "$key" "$dst" "$(elapsed "$t0" "$t1")"
        # The sender shows this once the last block is acknowledged.
        wait_for A "F1: Send file|Sent '" 30 >/dev/null || { record_failure "$key" "the sender did not finish"; return; }
        [ -n "$CPU_KEY" ] && cpu_record "$CPU_KEY" $(($(ticks $cpu_pids) - cpu0))
    done
    a=$(vmhwm_kb "$(station_pid A)") b=$(vmhwm_kb "$(station_pid B)")
    [ -n "$a" ] && [ "$a" -gt "$PEAK_SENDER" ] && PEAK_SENDER=$a PEAK_WHERE="$key"
    [ -n "$b" ] && [ "$b" -gt "$PEAK_RECEIVER" ] && PEAK_RECEIVER=$b
}

# korvel KEY local|tcp|RELAY_ONE_WAY_MS [vantor options]: the copies that
# KORVEL_COPIES makes (korvel_copies KEY) on a pair linked that way.
KORVEL_COPIES=korvel_copies
korvel() {
    local key=$1 path=$2
    shift 2
    if [ "$path" = local ]; then
        local_pair "$@" || { record_failure "$key" "the stations did not link"; return; }
    else
        net_pair "$([ "$path" = tcp ] && echo - || echo "$path")" "$@" ||
            { record_failure "$key" "the stations did not link"; end_station A; end_station B; return; }
    fi
    "$KORVEL_COPIES" "$key"
    end_station A; end_station B
    [ "$path" != local ] && [ "$path" != tcp ] && stop_relay
}

# --- a tree of small files, and a large file ---------------------------------------

# make_tree: TREE_FILES files of 1024 to 8192 bytes, sizes and bytes at random,
# spread over TREE_FOLDERS folders.
make_tree() {
    rm -rf "$TREE"
    python3 - "$TREE" "$TREE_FILES" "$TREE_FOLDERS" <<'PY'
import os, random, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    os.makedirs(os.path.join(root, "d%03d" % d))
for i in range(files):
    with open(os.path.join(root, "d%03d" % (i % folders), "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 8192)))
PY
}

# tree_copied DST KEY T0 T1: records the time when DST holds what TREE holds.
tree_copied() {
    local same=0
    if diff -r "$TREE" "$1" >/dev/null 2>&1; then
        record "$2" "$(elapsed "$3" "$4")"
    else
        record_failure "$2" "the copy differs from the tree"
        same=1
    fi
    rm -rf "$1"
    return $same
}

# scp_tree_one: one copy of the tree by scp -r to the private sshd; the time
# until it is on the disk as well goes to scp_tree_synced.
scp_tree_one() {
    local dst="$E2E_ROOT/out/tree" t0 t1 t2
    rm -rf "$dst"
    t0=$(now)
    if scp -r -q "${SSH_OPTS[@]}" -P "$SSH_PORT" "$TREE" "$(id -un)@127.0.0.1:$dst"; then
        t1=$(now)
        on_disk "$dst" && t2=$(now)
        tree_copied "$dst" scp_tree "$t0" "$t1" && [ -n "${t2:-}" ] && record scp_tree_synced "$(elapsed "$t0" "$t2")"
    else
        record_failure scp_tree "a copy failed"
        rm -rf "$dst"
    fi
}

# tagged_on_a NAME: A's list draws NAME in the colour of tagged entries (light cyan).
tagged_on_a() { screen_colours A | sed -n '3,20p' | grep -qE $'│\033\\[96m(\033\\[[0-9;]*m)*'"$1 "; }

# korvel_tree_copies KEY: the tree tagged (Insert) and sent by F1, LONG_RUNS
# times, each timed until B has the folder under its name.
korvel_tree_copies() {
    local key=$1 dst="$DIR_B/tree" t0 t1
    for ((r = 1; r <= LONG_RUNS; r++)); do
        [ ${#ANCHOR_COPY[@]} -gt 0 ] && "${ANCHOR_COPY[@]}"
        rm -rf "$dst"
        select_entry A "$DIR_A" tree >/dev/null || { record_failure "$key" "could not select the tree"; return; }
        keys A Insert
        wait_until 5 tagged_on_a tree || { record_failure "$key" "the tree was not tagged"; return; }
        timed_f1 A "$key" "$dst" || return
        tree_copied "$dst" "$key" "$t0" "$t1"
        wait_for A "F1: Send file|Sent '" 30 >/dev/null || { record_failure "$key" "the sender did not finish"; return; }
    done
}

# korvel_one KEY NAME ORIGINAL: one copy of A's NAME, timed until B has it.
korvel_one() {
    local key=$1 dst="$DIR_B/$2" t0 t1
    select_entry A "$DIR_A" "$2" >/dev/null || { record_failure "$key" "could not select $2"; return 1; }
    rm -f "$dst"
    timed_f1 A "$key" "$dst" || return 1
    SRC=$3 copied "$key" "$dst" "$(elapsed "$t0" "$t1")"
    wait_for A "F1: Send file|Sent '" 30 >/dev/null || { record_failure "$key" "the sender did not finish"; return 1; }
}

# korvel_large_copies: on one pair, LONG_RUNS times the file, then the large file.
korvel_large_copies() {
    for ((r = 1; r <= LONG_RUNS; r++)); do
        korvel_one k_file_tcp file.bin "$SRC" && korvel_one k_large_tcp large.bin "$LARGE" || return
    done
}

# A sparse file: SPARSE_SIZE bytes that hold a few of data at the start, the
# middle and the end; its holes go as lengths. Timed as the file is, from F1
# until B has it under its name; what the copy takes of B's disk is noted.
SPARSE_SIZE=1000000000
make_sparse() {
    rm -f "$1" && truncate -s "$SPARSE_SIZE" "$1" &&
        printf start | dd of="$1" conv=notrunc status=none &&
        printf middle | dd of="$1" bs=1 seek=$((SPARSE_SIZE / 2 + 7)) conv=notrunc status=none &&
        printf end | dd of="$1" bs=1 seek=$((SPARSE_SIZE - 3)) conv=notrunc status=none
}
korvel_sparse_copies() {
    local dst="$DIR_B/sparse.bin" t0 t1
    select_entry A "$DIR_A" sparse.bin >/dev/null || { record_failure k_sparse_tcp "could not select the file"; return; }
    for ((r = 1; r <= LONG_RUNS; r++)); do
        rm -f "$dst"
        timed_f1 A k_sparse_tcp "$dst" || return
        echo "k_sparse_kb $(du -k "$dst" | cut -f1)" >> "$RESULTS"
        SRC="$DIR_A/sparse.bin" copied k_sparse_tcp "$dst" "$(elapsed "$t0" "$t1")"
        wait_for A "F1: Send file|Sent '" 30 >/dev/null || { record_failure k_sparse_tcp "the sender did not finish"; return; }
    done
}

# --- soak ----------------------------------------------------------------------------

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
inode() { stat -c %i "$1" 2>/dev/null; }
# renewed FILE INODE: FILE is there under another inode, that is a new whole copy.
renewed() { local i; i=$(inode "$1"); [ -n "$i" ] && [ "$i" != "$2" ]; }

# soak: SOAK seconds of both stations sending to each other at once on the local
# join; sets SOAK_LINE.
soak() {
    local soak_size=10000000 rounds=0 bad=0 pa pb start0 ia ib
    head -c $soak_size /dev/urandom > "$DIR_A/soak-a"
    head -c $soak_size /dev/urandom > "$DIR_B/soak-b"
    local_pair || { SOAK_LINE="not measured: the stations did not link"; return; }
    pa=$(station_pid A) pb=$(station_pid B)
    local rss_a0 rss_b0 fd_a0 fd_b0
    rss_a0=$(rss_kb "$pa") rss_b0=$(rss_kb "$pb") fd_a0=$(fds "$pa") fd_b0=$(fds "$pb")
    start0=$SECONDS
    while [ $((SECONDS - start0)) -lt "$SOAK" ]; do
        select_entry A "$DIR_A" soak-a >/dev/null && select_entry B "$DIR_B" soak-b >/dev/null ||
            { bad=$((bad + 1)); break; }
        # Each round sends files that differ from the copies already there:
        # the same file again would be checked and skipped, not sent.
        printf '%08d' "$rounds" | dd of="$DIR_A/soak-a" bs=8 count=1 conv=notrunc status=none
        printf '%08d' "$rounds" | dd of="$DIR_B/soak-b" bs=8 count=1 conv=notrunc status=none
        ia=$(inode "$DIR_B/soak-a") ib=$(inode "$DIR_A/soak-b")
        keys A F1
        keys B F1
        if ! wait_until "$COPY_LIMIT" renewed "$DIR_B/soak-a" "$ia" || ! wait_until "$COPY_LIMIT" renewed "$DIR_A/soak-b" "$ib"; then
            bad=$((bad + 1))
            break
        fi
        cmp -s "$DIR_A/soak-a" "$DIR_B/soak-a" || bad=$((bad + 1))
        cmp -s "$DIR_B/soak-b" "$DIR_A/soak-b" || bad=$((bad + 1))
        rounds=$((rounds + 1))
        # Both senders take their last acknowledgement before the next keys.
        sleep 0.3
    done
    SOAK_LINE=$(printf '%d files (%d bytes) both ways at once in %d s on the local join, %d bad or missing; korvel resident A %d -> %d KiB, B %d -> %d KiB; open descriptors A %d -> %d, B %d -> %d' \
        $((2 * rounds)) $((2 * rounds * soak_size)) $((SECONDS - start0)) "$bad" \
        "$rss_a0" "$(rss_kb "$pa")" "$rss_b0" "$(rss_kb "$pb")" "$fd_a0" "$(fds "$pa")" "$fd_b0" "$(fds "$pb")")
    [ "$bad" -eq 0 ] || record_failure soak "$bad bad or missing copies"
    end_station A; end_station B
}

# --- scp -----------------------------------------------------------------------------

SSHD=/usr/sbin/sshd
SSH_OPTS=(-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
    -o IdentitiesOnly=yes -i "$SSH_DIR/user_key" -o Compression=no -o ControlPath="$SSH_CTL")

# start_sshd: the server on a free port (SSH_PORT); on failure SSH_WHY says why.
start_sshd() {
    SSH_WHY="n/a: openssh-server is not installed (bash scripts/deps.sh bench)"
    [ -x "$SSHD" ] && command -v scp >/dev/null && command -v ssh-keygen >/dev/null || return 1
    SSH_WHY="n/a: the private sshd did not start"
    mkdir -p "$SSH_DIR" && chmod 700 "$SSH_DIR" || return 1
    ssh-keygen -q -t ed25519 -N '' -f "$SSH_DIR/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$SSH_DIR/user_key" ||
        return 1
    cp "$SSH_DIR/user_key.pub" "$SSH_DIR/authorized_keys"
    SSH_PORT=$(free_port) || return 1
    # scp speaks SFTP, served inside sshd: no login shell (and its start-up
    # files) runs for each copy.
    cat > "$SSH_DIR/sshd_config" <<CONF
ListenAddress 127.0.0.1:$SSH_PORT
HostKey $SSH_DIR/host_key
PidFile none
AuthorizedKeysFile $SSH_DIR/authorized_keys
AllowUsers $(id -un)
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
CONF
    # The server separates privileges into this directory when it runs as root.
    [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ] && mkdir -m 755 /run/sshd
    "$SSHD" -D -e -f "$SSH_DIR/sshd_config" 2> "$SSH_DIR/sshd.log" &
    SSHD_PID=$!
    BG_PIDS+=($!)
    wait_until 5 grep -q "$(printf ':%04X ' "$SSH_PORT")" /proc/net/tcp || { cat "$SSH_DIR/sshd.log" >&2; return 1; }
}

# ssh_master CIPHER: one authenticated connection that the copies reuse, so
# the key exchange is not timed.
ssh_master() {
    ssh -O exit "${SSH_OPTS[@]}" -p "$SSH_PORT" 127.0.0.1 2>/dev/null
    ssh -f -N -M "${SSH_OPTS[@]}" -c "$1" -p "$SSH_PORT" "$(id -un)@127.0.0.1"
}

# scp_once: the seconds of one copy to 127.0.0.1, after checking it. The
# seconds until the copy is on the disk as well, as KORVEL's copies are
# before they take their names, go to scp_synced; the sync also leaves the
# disk with nothing of scp's to write while the next copy runs.
scp_once() {
    local dst="$E2E_ROOT/out/scp.bin" t0 t1
    t0=$(now)
    scp -q "${SSH_OPTS[@]}" -P "$SSH_PORT" "$SRC" "$(id -un)@127.0.0.1:$dst" || return 1
    t1=$(now)
    sync "$dst" && elapsed "$t0" "$(now)" > "$E2E_ROOT/scp_synced"
    # This subshell waited for scp (and scp for its ssh): their CPU is in its children's.
    sed 's/.*) //' "/proc/$BASHPID/stat" | awk '{ print $14 + $15 }' > "$E2E_ROOT/scp_ticks"
    cmp -s "$SRC" "$dst" || { rm -f "$dst"; return 1; }
    rm -f "$dst"
    elapsed "$t0" "$t1"
}

SCP_CIPHER="" SCP_WHY=""
# scp_setup: the server, the fastest of the ciphers tried, and the master
# connection the timed copies use; on failure SCP_WHY says why.
scp_setup() {
    local c t best_t=""
    start_sshd || { SCP_WHY="$SSH_WHY"; return 1; }
    for c in aes128-gcm@openssh.com chacha20-poly1305@openssh.com; do
        ssh -Q cipher | grep -qx "$c" || continue
        ssh_master "$c" || continue
        t=$(scp_once) || continue
        if [ -z "$best_t" ] || awk -v a="$t" -v b="$best_t" 'BEGIN { exit !(a < b) }'; then SCP_CIPHER=$c best_t=$t; fi
    done
    [ -n "$SCP_CIPHER" ] || { SCP_WHY="failed: no copy by scp succeeded ($(tail -1 "$SSH_DIR/sshd.log"))"; return 1; }
    ssh_master "$SCP_CIPHER" || { SCP_WHY="failed: the master connection failed"; return 1; }
}

scp_one() {
    local t pids c0
    pids=$(scp_cpu_pids) c0=$(ticks $pids)
    t=$(scp_once) && record scp "$t" || { record_failure scp "a copy failed"; return; }
    [ -s "$E2E_ROOT/scp_synced" ] && record scp_synced "$(cat "$E2E_ROOT/scp_synced")"
    [ -n "$CPU_KEY" ] && cpu_record scp_cpu $(($(ticks $pids) - c0 + $(cat "$E2E_ROOT/scp_ticks")))
}

# --- the runs --------------------------------------------------------------------------

DIR_A="$E2E_ROOT/a" DIR_B="$E2E_ROOT/b"
TREE="$DIR_A/tree" LARGE="$DIR_A/large.bin"
mkdir -p "$DIR_A" "$DIR_B"
ln "$SRC" "$DIR_A/file.bin"

log "$SIZE bytes, $RUNS runs each; plain streams"
floor stream_unix stream unix
floor stream_tcp stream tcp
log "KORVEL stop-and-wait, each copy after one of the floor pair"
ANCHOR_COPY=(floor_once saw_unix pair unix); korvel k_saw_local local --stop-and-wait
ANCHOR_COPY=(floor_once saw_tcp pair tcp); korvel k_saw_tcp tcp --stop-and-wait
log "KORVEL pipelined, each copy after one by scp (on sealed TCP by rsync and magic-wormhole too)"
field_setup || log "magic-wormhole $WORMHOLE_WHY"
if scp_setup; then
    ANCHOR_COPY=(scp_one); korvel k_pipe_local local
    ANCHOR_COPY=(synced_after field_anchor file scp_one); CPU_KEY=k_cpu_tcp; korvel k_pipe_tcp tcp; CPU_KEY=""
else
    [[ $SCP_WHY == failed:* ]] && record_failure scp "${SCP_WHY#failed: }" || record_na scp "$SCP_WHY"
    ANCHOR_COPY=(); korvel k_pipe_local local
    ANCHOR_COPY=(synced_after field_anchor file); korvel k_pipe_tcp tcp
fi
log "KORVEL a tree of $TREE_FILES files in $TREE_FOLDERS folders, $LONG_RUNS runs each, each copy after one by scp -r"
make_tree || record_failure k_tree_local "the tree could not be made"
TREE_BYTES=$(du -sb --apparent-size "$TREE" | cut -f1)
TREE_ANCHOR=(field_anchor tree)
if [ -S "$SSH_CTL" ]; then
    ANCHOR_COPY=(scp_tree_one) TREE_ANCHOR+=(scp_tree_one)
else
    ANCHOR_COPY=()
    record_na scp_tree "${SCP_WHY:-n/a: no master connection}"
fi
KORVEL_COPIES=korvel_tree_copies
korvel k_tree_local local
SCP_TREE_ANCHOR=("${ANCHOR_COPY[@]}") ANCHOR_COPY=("${TREE_ANCHOR[@]}")
korvel k_tree_tcp tcp
ANCHOR_COPY=("${SCP_TREE_ANCHOR[@]}")
korvel k_tree_relay50 25
KORVEL_COPIES=korvel_copies ANCHOR_COPY=()
rm -rf "$TREE"
[ -S "$SSH_CTL" ] && ssh -O exit -o ControlPath="$SSH_CTL" 127.0.0.1 2>/dev/null
log "KORVEL a $LARGE_SIZE-byte file, $LONG_RUNS runs, each copy after one of the $SIZE-byte file on the same link"
for ((i = 0; i < LARGE_PARTS; i++)); do cat "$SRC"; done > "$LARGE" || record_failure k_large_tcp "the large file could not be made"
KORVEL_COPIES=korvel_large_copies
korvel k_large_tcp tcp
KORVEL_COPIES=korvel_copies
rm -f "$LARGE" "$DIR_B/large.bin"
ANCHOR_COPY=()
log "KORVEL a $SPARSE_SIZE-byte sparse file with a few bytes of data, $LONG_RUNS runs, on sealed TCP"
make_sparse "$DIR_A/sparse.bin" || record_failure k_sparse_tcp "the sparse file could not be made"
KORVEL_COPIES=korvel_sparse_copies
korvel k_sparse_tcp tcp
KORVEL_COPIES=korvel_copies
rm -f "$DIR_A/sparse.bin" "$DIR_B/sparse.bin"
log "long links: a sealed copy through the relay at ${RELAY_RTTS[*]} ms round trip, one warm-up copy each, then in turn"
long_links
log "slow link: logs and noise through the relay at $SLOW_MBIT Mbit/s, $SLOW_RTT ms round trip, $LONG_RUNS copies each in turn"
slow_link
log "soak"
soak
# Key echo while a copy streams each way at once (bare pseudo-terminals, as the idle echo).
# The same size in a quick bench: a smaller copy ends before the 40 presses do.
ECHO_COPY_SIZE=1900000000
log "key echo while $ECHO_COPY_SIZE bytes stream each way"
ECHO_COPY_OUT=$(python3 "$here/bench/key_echo.py" "$B/vantor" "$B/korvel" 40 --copying "$ECHO_COPY_SIZE" 2>&1)
log "idle pair and key echo"
IDLE_OUT=$(bash "$here/bench/idle_cpu.sh" "$B/vantor" "$B/korvel" "$IDLE" 40 2>&1)

# --- the table -------------------------------------------------------------------------

# seconds KEY: "median min max n" in seconds, "failed: reason", "NA reason" or nothing.
seconds() {
    awk -v key="$1" '
        $1 != key { next }
        $2 == "FAIL" { $1 = $2 = ""; sub(/^  /, ""); bad = "failed: " $0; next }
        $2 == "NA" { $1 = $2 = ""; sub(/^  /, ""); bad = $0; next }
        { t[n++] = $2 }
        END {
            if (bad != "") { print bad; exit }
            if (n == 0) exit
            for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
            m = n % 2 ? t[int(n / 2)] : (t[n / 2 - 1] + t[n / 2]) / 2
            printf "%.6f %.6f %.6f %d\n", m, t[0], t[n - 1], n
        }' "$RESULTS"
}

# rate KEY: "median min max n" in MB/s, "failed: reason", "NA reason" or nothing.
declare -A SIZE_OF=([k_large_tcp]=$LARGE_SIZE [k_sparse_tcp]=$SPARSE_SIZE [k_slow_logs]=${SLOW_LOGS_BYTES:-0} [k_slow_noise]=$SLOW_SIZE)
rate() {
    seconds "$1" | awk -v size="${SIZE_OF[$1]:-$SIZE}" '
        NF == 4 && $1 ~ /^[0-9.]+$/ { printf "%.6f %.6f %.6f %d\n", size / $1 / 1e6, size / $3 / 1e6, size / $2 / 1e6, $4; next }
        { print }'
}

# fmt RATE: three significant figures or more.
fmt() { awk -v x="$1" 'BEGIN { printf(x >= 100 ? "%.0f" : x >= 10 ? "%.1f" : x >= 1 ? "%.2f" : "%.3f", x) }'; }
# shellcheck disable=SC2046  # the fields are meant to split
median_of() { set -- $(rate "$1"); [[ ${1:-x} =~ ^[0-9.]+$ ]] && echo "$1"; }

LABEL_SAW="KORVEL --stop-and-wait"
declare -A LABEL=(
    [saw_unix]="floor: stop-and-wait pair, Unix socket pair"
    [saw_tcp]="floor: stop-and-wait pair, TCP 127.0.0.1"
    [stream_unix]="floor: plain stream, Unix socket pair"
    [stream_tcp]="floor: plain stream, TCP 127.0.0.1"
    [synced_tcp]="floor: plain stream, TCP 127.0.0.1, its file synced before it is closed"
    [scp]="scp to 127.0.0.1 (${SCP_CIPHER:-no cipher})"
    [scp_synced]="scp to 127.0.0.1, timed until its copy is on the disk (sync FILE)"
    [k_saw_local]="$LABEL_SAW, local join"
    [k_saw_tcp]="$LABEL_SAW, TCP 127.0.0.1 sealed"
    [k_pipe_local]="KORVEL pipelined, local join"
    [k_pipe_tcp]="KORVEL pipelined, TCP 127.0.0.1 sealed"
    [k_file_tcp]="KORVEL pipelined, TCP 127.0.0.1 sealed, beside the large file"
    [k_large_tcp]="KORVEL pipelined, TCP 127.0.0.1 sealed, a $LARGE_SIZE-byte file"
    [k_sparse_tcp]="KORVEL pipelined, TCP 127.0.0.1 sealed, a $SPARSE_SIZE-byte sparse file with a few bytes of data (median $(seconds k_sparse_tcp | awk '$1 ~ /^[0-9.]+$/ { printf "%.3f s", $1; next } { print "-" }'); its copy on B's disk: $(awk '$1 == "k_sparse_kb" { kb = $2 } END { print (kb == "" ? "-" : kb " kB") }' "$RESULTS"))"
)
declare -A SHORT=([saw_unix]="floor pair, Unix:" [saw_tcp]="floor pair, TCP:" [scp]="scp:"
    [k_file_tcp]="the file, same link:")
declare -A ANCHOR=([k_large_tcp]=k_file_tcp [k_saw_local]=saw_unix [k_saw_tcp]=saw_tcp [k_pipe_local]=scp [k_pipe_tcp]=scp)
# Beside scp the pipelined copies have no target of their own: what a copy
# that lands on the disk can reach is judged against the floor's stream that
# syncs its file (a row of its own below).
declare -A TARGET=([k_large_tcp]=1.0 [k_saw_local]=0.90 [k_saw_tcp]=0.90)
# Long links: each round trip against 0 ms through the same kind of relay.
window_mib() {
    awk -v key="${1}_win" '$1 == key && $2 != "" { w = $2; if (min == "" || w < min) min = w; if (w > max) max = w }
        END { if (min == "") print "-"; else if (min == max) printf "%g MiB", min / 1048576; else printf "%g-%g MiB", min / 1048576, max / 1048576 }' "$RESULTS"
}
SHORT[k_rtt0]="0 ms:"
# first_rate RTT: the warm-up copy's MB/s, or "-".
first_rate() {
    awk -v key="k_rtt${1}_first" -v size="${LINK_SIZE:-0}" '$1 == key && $2 ~ /^[0-9.]+$/ { r = size / $2 / 1e6 }
        END { if (r == "") print "-"; else printf(r >= 100 ? "%.0f" : "%.1f", r) }' "$RESULTS"
}
# first_ratio RTT: the warm-up copy against the one at 0 ms (the link's first), or "-".
first_ratio() {
    awk -v a="$(first_rate 0)" -v m="$(first_rate "$1")" 'BEGIN { if (a + 0 > 0 && m + 0 > 0) printf "%.2f of 0 ms", m / a; else print "-" }'
}
for rtt in "${RELAY_RTTS[@]}"; do
    SIZE_OF[k_rtt$rtt]=${LINK_SIZE:-0}
    LABEL[k_rtt$rtt]="KORVEL sealed through the relay, $rtt ms round trip, a ${LINK_SIZE:-0}-byte file after one warm-up copy (that one: $(first_rate "$rtt") MB/s, $(first_ratio "$rtt"); window at the end: $(window_mib "k_rtt$rtt"))"
done
ANCHOR[k_rtt10]=k_rtt0 ANCHOR[k_rtt100]=k_rtt0 ANCHOR[k_rtt300]=k_rtt0
TARGET[k_rtt10]=0.9 TARGET[k_rtt100]=0.9 TARGET[k_rtt300]=0.8

row() { printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }
echo
echo "KORVEL bench: a $SIZE-byte file, medians of $RUNS copies (MB/s = 10^6 bytes/s), each copy checked with cmp; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "The large file, the tree and the long links: medians of $LONG_RUNS copies, the tree in seconds from F1 until it is there, each copy checked with diff -r"
echo
row "measure" "median" "min" "max" "anchor (same run)" "ratio" "target"
row "---" "---:" "---:" "---:" "---" "---:" "---:"
for key in saw_unix saw_tcp stream_unix stream_tcp synced_tcp scp scp_synced k_saw_local k_saw_tcp k_pipe_local k_pipe_tcp \
    k_file_tcp k_large_tcp k_sparse_tcp "${RELAY_KEYS[@]}"; do
    # shellcheck disable=SC2046
    set -- $(rate "$key")
    anchor=${ANCHOR[$key]:-} ratio="" target=""
    if [ -n "$anchor" ]; then
        t=${TARGET[$key]:-}
        target=${t:+≥ $t}
        a=$(median_of "$anchor") m=$(median_of "$key")
        [ -n "$a" ] && [ -n "$m" ] && ratio=$(awk -v m="$m" -v a="$a" -v t="$t" \
            'BEGIN { r = m / a; printf(r >= 0.1 ? "%.2f%s" : "%.4f%s", r, (t == "" ? "" : (r >= t ? " (met)" : " (not met)"))) }')
        anchor="${SHORT[$anchor]} $([ -n "$a" ] && fmt "$a" || echo -)"
    fi
    if [[ ${1:-} =~ ^[0-9.]+$ ]]; then
        row "${LABEL[$key]}" "$(fmt "$1")" "$(fmt "$2")" "$(fmt "$3")" "${anchor:--}" "${ratio:--}" "${target:--}"
    else
        row "${LABEL[$key]}" "${*:-not measured}" "" "" "${anchor:--}" "-" "${target:--}"
    fi
done
# The sealed copy against the plain stream that writes and syncs the same
# file, each copy of it right before KORVEL's.
a=$(median_of synced_tcp) m=$(median_of k_pipe_tcp)
[ -n "$a" ] && [ -n "$m" ] && row "${LABEL[k_pipe_tcp]}, against the plain stream synced" "$(fmt "$m")" "" "" \
    "floor stream, synced: $(fmt "$a")" "$(awk -v m="$m" -v a="$a" 'BEGIN { r = m / a; printf "%.2f %s", r, (r >= 0.95 ? "(met)" : "(not met)") }')" "≥ 0.95"
# The same copies against scp's until its copy too is on the disk: no target
# of their own, they show how much of the difference is the disk's.
for key in k_pipe_local k_pipe_tcp; do
    a=$(median_of scp_synced) m=$(median_of "$key")
    [ -n "$a" ] && [ -n "$m" ] && row "${LABEL[$key]}, against scp with its copy on the disk" "$(fmt "$m")" "" "" \
        "scp, synced: $(fmt "$a")" "$(awk -v m="$m" -v a="$a" 'BEGIN { printf "%.2f", m / a }')" "-"
done

# The slow link: each copy's rate against what the link carries, 10^6 bytes a
# second for every 8 Mbit/s (how many times faster than its bytes could cross).
SLOW_LINK_RATE=$(awk -v m="$SLOW_MBIT" 'BEGIN { print m / 8 }')
declare -A SLOW_LABEL=(
    [k_slow_logs]="KORVEL sealed through the relay at $SLOW_MBIT Mbit/s, $SLOW_RTT ms round trip: a folder of service logs (${SLOW_LOGS_BYTES:-0} bytes, 8 files), $LONG_RUNS copies"
    [k_slow_noise]="KORVEL the same link: a file of noise ($SLOW_SIZE bytes), $LONG_RUNS copies, in turn with the logs")
declare -A SLOW_TARGET=([k_slow_logs]=2.5 [k_slow_noise]=0.9)
for key in "${SLOW_KEYS[@]}"; do
    # shellcheck disable=SC2046
    set -- $(rate "$key")
    if [[ ${1:-} =~ ^[0-9.]+$ ]]; then
        ratio=$(awk -v m="$1" -v a="$SLOW_LINK_RATE" -v t="${SLOW_TARGET[$key]}" \
            'BEGIN { r = m / a; printf "%.2f %s", r, (r >= t ? "(met)" : "(not met)") }')
        row "${SLOW_LABEL[$key]}" "$(fmt "$1")" "$(fmt "$2")" "$(fmt "$3")" "the link: $SLOW_LINK_RATE" "$ratio" "≥ ${SLOW_TARGET[$key]}"
    else
        row "${SLOW_LABEL[$key]}" "${*:-not measured}" "" "" "the link: $SLOW_LINK_RATE" "-" "≥ ${SLOW_TARGET[$key]}"
    fi
done

# The tree through the 50 ms relay: under 1 s for 10,000 files, in proportion for fewer.
TREE_LIMIT=$(awk -v n="$TREE_FILES" 'BEGIN { printf "%g", n / 10000 }')
TREE_WHAT="the tree ($TREE_FILES files, ${TREE_BYTES:-0} bytes, $TREE_FOLDERS folders)"
declare -A TREE_LABEL=([scp_tree]="scp -r of $TREE_WHAT to 127.0.0.1"
    [k_tree_local]="KORVEL $TREE_WHAT tagged, local join"
    [k_tree_tcp]="KORVEL the tree tagged, TCP 127.0.0.1 sealed"
    [k_tree_relay50]="KORVEL the tree tagged, through the relay, 50 ms")
# The tree is judged against rsync -a (the table against the field); beside scp -r it has none.
declare -A TREE_TARGET=()
# shellcheck disable=SC2046
scp_s=$(set -- $(seconds scp_tree); [[ ${1:-x} =~ ^[0-9.]+$ ]] && echo "$1")
for key in scp_tree k_tree_local k_tree_tcp k_tree_relay50; do
    # shellcheck disable=SC2046
    set -- $(seconds "$key")
    anchor="" ratio="" target=""
    ok=$([[ ${1:-} =~ ^[0-9.]+$ ]] && echo 1)
    if [ "$key" != scp_tree ]; then
        anchor="scp -r: $([ -n "$scp_s" ] && echo "$(fmt "$scp_s") s" || echo -)"
        # How many times as fast as scp -r: its time over KORVEL's.
        [ -n "$scp_s" ] && [ -n "$ok" ] && ratio=$(awk -v m="$1" -v a="$scp_s" -v t="${TREE_TARGET[$key]:-}" \
            'BEGIN { r = a / m; printf("%.2f%s", r, (t == "" ? "" : (r >= t ? " (met)" : " (not met)"))) }')
        [ -n "${TREE_TARGET[$key]:-}" ] && target="≥ ${TREE_TARGET[$key]}"
    fi
    if [ "$key" = k_tree_relay50 ]; then
        target="< $TREE_LIMIT s"
        [ -n "$ok" ] && target+=$(awk -v m="$1" -v t="$TREE_LIMIT" 'BEGIN { print(m < t ? " (met)" : " (not met)") }')
    fi
    if [ -n "$ok" ]; then
        row "${TREE_LABEL[$key]}" "$(fmt "$1") s" "$(fmt "$2") s" "$(fmt "$3") s" "${anchor:--}" "${ratio:--}" "${target:--}"
    else
        row "${TREE_LABEL[$key]}" "${*:-not measured}" "" "" "${anchor:--}" "-" "${target:--}"
    fi
done

# CPU per GB on sealed TCP: medians of the copies' own figures.
median_raw() { awk -v key="$1" '$1 == key && $2 ~ /^[0-9.]+$/ { t[n++] = $2 } END {
    if (n == 0) exit
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
    printf "%.2f %.2f %.2f\n", n % 2 ? t[int(n / 2)] : (t[n / 2 - 1] + t[n / 2]) / 2, t[0], t[n - 1] }' "$RESULTS"; }
# shellcheck disable=SC2046
set -- $(median_raw k_cpu_tcp)
if [ $# -eq 3 ]; then
    scp_cpu=$(median_raw scp_cpu | cut -d' ' -f1)
    ratio=$([ -n "$scp_cpu" ] && awk -v k="$1" -v s="$scp_cpu" 'BEGIN { r = k / s; printf "%.2f %s", r, (r <= 0.5 ? "(met)" : "(not met)") }')
    row "CPU s per GB, KORVEL sealed TCP, both korvel and both vantor" "$1" "$2" "$3" "scp (ssh, sshd, scp): ${scp_cpu:--}" "${ratio:--}" "≤ 0.5"
else
    row "CPU s per GB, KORVEL sealed TCP" "not measured" "" "" "" "-" "≤ 0.5"
fi

idle_a=$(sed -n 's/^station A idle.*(\([0-9.]*\)% of one core).*/\1/p' <<<"$IDLE_OUT")
idle_b=$(sed -n 's/^station B idle.*(\([0-9.]*\)% of one core).*/\1/p' <<<"$IDLE_OUT")
if [ -n "$idle_a" ] && [ -n "$idle_b" ]; then
    row "idle CPU of a linked pair over ${IDLE} s (station A / B)" "$idle_a% / $idle_b%" "" "" "one core" "" "< 0.5%"
else
    row "idle CPU of a linked pair" "not measured: $(head -1 <<<"$IDLE_OUT")" "" "" "" "" "< 0.5%"
fi
echo_line=$(grep '^key echo over.*once the redraw' <<<"$IDLE_OUT")
if [[ $echo_line =~ median\ ([0-9.]+)\ ms.*worst\ ([0-9.]+)\ ms ]]; then
    presses=$(sed 's/key echo over \([0-9]*\).*/\1/' <<<"$echo_line")
    row "key echo (median / worst of $presses presses)" "${BASH_REMATCH[1]} ms" "" "${BASH_REMATCH[2]} ms" "" "" "< 10 ms"
else
    row "key echo" "not measured: $(tail -1 <<<"$IDLE_OUT")" "" "" "" "" "< 10 ms"
fi
if [[ $ECHO_COPY_OUT =~ over\ ([0-9]+)\ presses.*median\ ([0-9.]+)\ ms.*worst\ ([0-9.]+)\ ms ]]; then
    row "key echo while $ECHO_COPY_SIZE bytes stream each way at once (median / worst of ${BASH_REMATCH[1]})$(grep -q 'ended before' <<<"$ECHO_COPY_OUT" && echo ': the copies ended first')" \
        "${BASH_REMATCH[2]} ms" "" "${BASH_REMATCH[3]} ms" "" "" \
        "$(awk -v m="${BASH_REMATCH[2]}" -v w="${BASH_REMATCH[3]}" 'BEGIN { print "median < 5 ms, worst < 20 ms " (m < 5 && w < 20 ? "(met)" : "(not met)") }')"
else
    row "key echo while copying each way" "not measured: $(tail -1 <<<"$ECHO_COPY_OUT")" "" "" "" "" "median < 5 ms, worst < 20 ms"
fi
# Key repeat: list navigation with keys 20 ms apart, as a held-down arrow.
repeat_line=$(grep '^key echo over.*ms apart' <<<"$IDLE_OUT")
if [[ $repeat_line =~ median\ ([0-9.]+)\ ms.*worst\ ([0-9.]+)\ ms ]]; then
    row "key repeat: list navigation, keys 20 ms apart (median / worst of $(sed 's/key echo over \([0-9]*\).*/\1/' <<<"$repeat_line"))" \
        "${BASH_REMATCH[1]} ms" "" "${BASH_REMATCH[2]} ms" "" "" "$(awk -v m="${BASH_REMATCH[1]}" 'BEGIN { print "< 1 ms " (m < 1 ? "(met)" : "(not met)") }')"
else
    row "key repeat (keys 20 ms apart)" "not measured: $(tail -1 <<<"$IDLE_OUT")" "" "" "" "" "< 1 ms"
fi
if [ "$PEAK_SENDER" -gt 0 ]; then
    row "korvel peak resident (VmHWM) over all copies, sender / receiver" \
        "$(awk -v a="$PEAK_SENDER" -v b="$PEAK_RECEIVER" 'BEGIN { printf "%.1f / %.1f MiB", a / 1024, b / 1024 }')" \
        "" "" "largest sender: ${LABEL[$PEAK_WHERE]}" "" "< 16 MiB"
else
    row "korvel peak resident during a copy" "not measured" "" "" "" "" "< 16 MiB"
fi
echo
echo "Soak: $SOAK_LINE"
field_table
echo
field_chart
echo
# --- the whole-file check and resume (one block) -----------------------------------
# Hashing: KORVEL on the sealed TCP link as two stations of this version send
# (offers, every file hashed on both sides and checked before its rename,
# synced to disk), each copy right after one by two stations started with
# --seed-messages (the same blocks and window, no offer, no hash, no sync):
# that difference holds the batch's own path and the sync as well as the
# hash. The hash alone: bench_hash times the CPU that XXH3-128 adds to taking
# the file a 64 KiB piece at a time into a buffer, as each side hashes a
# piece just read or gathered for a write, and its share of a copy at the
# --seed-messages rate is that rate over the hash's (each side hashes its
# own bytes in its own process, so the shares do not add up).
# Resume: a copy that finds 60% of the file left by a broken copy (the first
# 60% under the temporary name, marked with the file's size and time as a
# broken copy leaves it) and sends the rest, checking included, each right
# after a whole copy on the same link. Rates are the file's size over the time.
# Each copy of this block starts right after the one before it is removed,
# the part made before that: a virtual machine may hand memory that stays
# free for a while back to its host, and a page taken again costs a fault there,
# so a copy that followed the part's making (the last copy removed, its
# memory freed and handed back meanwhile) would pay for every page it writes
# while a whole copy right after a removal would not.
# Twice: with the bench's file, and with a file of the size whose broken copy
# costs a user most (RESUME_SIZE, 1.9 GB), where the part's check weighs as
# it does for that user and the costs of any copy of any size (the F1 key
# through tmux, the answer's round trip, about 25 ms) no longer do.
RESUME_SIZE=${BENCH_RESUME_SIZE:-$([ -n "${BENCH_QUICK:-}" ] && echo $((SIZE * 10)) || echo 1900000000)}
SIZE_OF[rs_whole_large]=$RESUME_SIZE SIZE_OF[rs_resumed_large]=$RESUME_SIZE
mark_part() {  # mark_part PART SOURCE: the mark a broken copy leaves on its part
    python3 -c 'import os, struct, sys
st = os.stat(sys.argv[2])
os.setxattr(sys.argv[1], "user.korvel.source", struct.pack("<qqi", st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9))' "$1" "$2"
}
# one_copy KEY [PART_PERCENT [NAME SIZE]]: F1 on A's file NAME (file.bin),
# timed until B has it whole.
one_copy() {
    local key=$1 percent=${2:-0} name=${3:-file.bin} size=${4:-$SIZE} t0 t1
    local dst="$DIR_B/$name" SRC="$DIR_A/$name"
    rm -f "$DIR_B/.$name.korvel-part"*
    if [ "$percent" -gt 0 ]; then
        # On the disk, as the part of a copy broken some time ago is.
        head -c $((size * percent / 100)) "$SRC" > "$DIR_B/.$name.korvel-part" &&
            mark_part "$DIR_B/.$name.korvel-part" "$SRC" && sync ||
            { record_failure "$key" "could not leave a part"; return 1; }
    fi
    rm -f "$dst"
    timed_f1 A "$key" "$dst" || return 1
    if cmp -s "$SRC" "$dst"; then record "$key" "$(elapsed "$t0" "$t1")"; else record_failure "$key" "the copy differs from the file"; fi
    wait_for A "F1: Send file|Sent '" 30 >/dev/null
}
log "the whole-file check: sealed TCP hashed against --seed-messages; a copy resumed at 60% against a whole one"
for ((r = 1; r <= RUNS; r++)); do
    net_pair - --seed-messages && select_entry A "$DIR_A" file.bin >/dev/null && one_copy rs_nohash ||
        record_failure rs_nohash "the stations did not link"
    net_pair - && select_entry A "$DIR_A" file.bin >/dev/null && one_copy rs_hash ||
        record_failure rs_hash "the stations did not link"
    one_copy rs_whole && one_copy rs_resumed 60
    end_station A; end_station B
    t=$("$B/bench_hash" "$SRC" 3) && record rs_hash_alone "$t" || record_failure rs_hash_alone "bench_hash failed"
done
log "a copy of a $RESUME_SIZE-byte file resumed at 60% against a whole one"
if head -c "$RESUME_SIZE" /dev/urandom > "$DIR_A/resume.bin" && net_pair - &&
    select_entry A "$DIR_A" resume.bin >/dev/null; then
    for ((r = 1; r <= RUNS; r++)); do
        one_copy rs_whole_large 0 resume.bin "$RESUME_SIZE" && one_copy rs_resumed_large 60 resume.bin "$RESUME_SIZE"
    done
else
    record_failure rs_resumed_large "the file or the stations were not ready"
fi
end_station A; end_station B
rm -f "$DIR_A/resume.bin" "$DIR_B/resume.bin" "$DIR_B/.resume.bin.korvel-part"* "$DIR_B/file.bin"
echo
echo "The whole-file check and resume ($SIZE-byte file unless the row says otherwise, sealed TCP 127.0.0.1, medians of $RUNS copies):"
echo
row "measure" "median" "min" "max" "anchor (same run)" "ratio" "target"
row "---" "---:" "---:" "---:" "---" "---:" "---:"
# The first row has no target of its own: besides the hash it holds the sync
# before the rename (as fast as the disk writes) and the batch's own path;
# the hash's share is the last row's. The resume's target is judged on the
# large file; with the bench's file the costs of any copy weigh in as well.
for pair in "rs_hash rs_nohash 0 hashed,_checked_and_synced_before_its_rename" "rs_resumed rs_whole 0 resumed_at_60%" \
    "rs_resumed_large rs_whole_large 2.0 resumed_at_60%_of_${RESUME_SIZE}_bytes"; do
    read -r key anchor target what <<<"$pair"
    # shellcheck disable=SC2046
    set -- $(rate "$key")
    a=$(median_of "$anchor") m=$(median_of "$key") ratio="-"
    [ -n "$a" ] && [ -n "$m" ] && ratio=$(awk -v m="$m" -v a="$a" -v t="$target" \
        'BEGIN { r = m / a; printf("%.2f %s", r, (t == 0 ? "" : r >= t ? "(met)" : "(not met)")) }')
    [ "$target" = 0 ] && target="-" || target="≥ $target"
    label="KORVEL, ${what//_/ } (MB/s of the whole file)"
    anchor_label=$([ "$anchor" = rs_nohash ] && echo "--seed-messages, no hash:" || echo "whole copy:")
    if [[ ${1:-} =~ ^[0-9.]+$ ]]; then
        row "$label" "$(fmt "$1")" "$(fmt "$2")" "$(fmt "$3")" "$anchor_label $([ -n "$a" ] && fmt "$a" || echo -)" "$ratio" "$target"
    else
        row "$label" "${*:-not measured}" "" "" "$anchor_label -" "-" "$target"
    fi
done
a=$(median_of rs_nohash) h=$(median_of rs_hash_alone)
if [ -n "$a" ] && [ -n "$h" ]; then
    row "XXH3-128 alone, one side (MB/s, CPU time)" "$(fmt "$h")" "" "" "--seed-messages: $(fmt "$a")" \
        "$(awk -v a="$a" -v h="$h" 'BEGIN { r = a / h; printf("%.3f %s", r, (r <= 0.10 ? "(met)" : "(not met)")) }') of a copy" "≤ 0.10"
else
    row "XXH3-128 alone, one side" "not measured" "" "" "" "-" "≤ 0.10"
fi
# --- end of the whole-file check and resume -------------------------------------------

# --- the join under a flood -------------------------------------------------------------
# The right station's join from 127.0.0.1 while join_flood sends the listener
# (join_wait in a process of its own, on the socket vantor --listen makes)
# FLOOD_RATE wrong-code joins a second from 127.0.0.2-9, each right after the
# same join with no flood; and the listener's CPU over 2 s of the flood, from
# its /proc/PID/stat, as a share of one core.
FLOOD_RATE=${BENCH_FLOOD_RATE:-50000}
log "the join under a flood of $FLOOD_RATE wrong-code connections a second from 8 addresses, $RUNS runs"
if [ -x "$B/tests/join_flood" ]; then
    "$B/bench_join" --flood "$B/tests/join_flood" "$FLOOD_RATE" 8 "$RUNS" 2>&1 | while read -r key value rest; do
        case "$key" in
            join_alone_ms | join_flood_ms | listener_cpu_flood | flood_rate)
                if [ "$value" = FAIL ]; then record_failure "$key" "$rest"; else record "$key" "$value"; fi ;;
        esac
    done
else
    record_failure join_flood_ms "no join_flood beside the benches"
fi
# shellcheck disable=SC2046
join_alone=$(set -- $(seconds join_alone_ms); [[ ${1:-x} =~ ^[0-9.]+$ ]] && echo "$1")
# shellcheck disable=SC2046
flood_rate=$(set -- $(seconds flood_rate); [[ ${1:-x} =~ ^[0-9.]+$ ]] && printf '%.0f' "$1")
echo
echo "The join under a flood (medians of $RUNS joins; the flood made ${flood_rate:-?} connections a second):"
echo
row "measure" "median" "min" "max" "anchor (same run)" "ratio" "target"
row "---" "---:" "---:" "---:" "---" "---:" "---:"
# shellcheck disable=SC2046
set -- $(seconds join_flood_ms)
if [[ ${1:-} =~ ^[0-9.]+$ ]]; then
    row "the right station's join during $FLOOD_RATE wrong-code connections a second from 8 addresses (ms)" \
        "$(fmt "$1")" "$(fmt "$2")" "$(fmt "$3")" "alone: $([ -n "$join_alone" ] && fmt "$join_alone" || echo -) ms" \
        "$(awk -v m="$1" 'BEGIN { print (m <= 1000 ? "(met)" : "(not met)") }')" "≤ 1000 ms"
else
    row "the right station's join during a flood" "${*:-not measured}" "" "" "-" "-" "≤ 1000 ms"
fi
# shellcheck disable=SC2046
set -- $(seconds listener_cpu_flood)
if [[ ${1:-} =~ ^[0-9.]+$ ]]; then
    row "the listener's CPU during that flood (share of one core)" "$(fmt "$1")" "$(fmt "$2")" "$(fmt "$3")" "-" "-" "-"
else
    row "the listener's CPU during that flood" "${*:-not measured}" "" "" "-" "-" "-"
fi
# --- end of the join under a flood ------------------------------------------------------

! grep -q ' FAIL ' "$RESULTS"
