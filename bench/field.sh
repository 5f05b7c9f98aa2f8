# Sourced by bench/run.sh: the other tools a user might copy with instead of
# KORVEL, measured beside it in the same run, and the chart of all of them.
# This file owns the copies by rsync and by magic-wormhole, the two servers
# magic-wormhole needs (its mailbox and its transit relay, both private to
# the bench and on 127.0.0.1 only), the table of those rows and the chart.
#
#   rsync     rsync -a to the bench's private sshd over the same master
#             connection scp uses (so no key exchange is timed), timed until
#             its copy is on the disk (the file synced, or a folder's file system),
#             as KORVEL's copies are before they take their names
#   wormhole  magic-wormhole send and receive started together with a fixed
#             code, through a mailbox server and a transit relay of the
#             bench's own; timed from the start of both until the receiver has
#             written the copy (a folder travels as a zip and is unpacked) and
#             it is on the disk. Each copy is a whole run of the tool: its
#             start, the meeting at the mailbox and the key agreement are in
#             the time, as they are in every use of it. Both sides run with
#             --no-listen: otherwise each opens a port on every interface for a
#             direct connection, and this bench opens ports on 127.0.0.1 only;
#             so the bytes go through the transit relay.
#
# Each of these copies runs right before the KORVEL copy it is shown beside
# (field_anchor, as the anchor of the sealed TCP rows), so every ratio
# compares copies made under the same conditions.
#
# Needs from run.sh: E2E_ROOT, SRC, TREE, SSH_CTL, SSH_PORT, BG_PIDS, COPY_LIMIT,
# record, record_failure, record_na, now, elapsed, free_port, wait_until,
# tree_copied; at table time seconds, rate, fmt, row.

FIELD_CODE=0                 # the nameplate of the next magic-wormhole code
WORMHOLE=()                  # the client with the bench's servers, once they run
WORMHOLE_WHY=""              # why magic-wormhole is not run, when it is not
BENCH_CHART=${BENCH_CHART:-$here/bench/chart.png}

# on_disk PATH: the file PATH synced (fsync), or for a folder the file system
# that holds it (syncfs): the calls a receiving station makes before a file or
# a folder takes its name. One fsync for each of a tree's 10,100 entries would
# time 10,100 journal commits that neither copy needs.
on_disk() { if [ -d "$1" ]; then sync -f -- "$1"; else sync -- "$1"; fi; }

# listening PORT: a socket listens on 127.0.0.1:PORT.
listening() { grep -q "$(printf '0100007F:%04X 00000000:0000 0A' "$1")" /proc/net/tcp; }

# start_twistd NAME PORT ARGS...: a Twisted server of magic-wormhole's in the
# foreground of a process of the bench's, its log in E2E_ROOT/NAME.log.
start_twistd() {
    local name=$1 port=$2
    shift 2
    twistd3 -n --pidfile= --logfile="$E2E_ROOT/$name.log" "$@" >/dev/null 2>&1 &
    BG_PIDS+=($!)
    wait_until 20 listening "$port" ||
        { WORMHOLE_WHY="not run: its $name did not start on 127.0.0.1:$port ($(tail -1 "$E2E_ROOT/$name.log" 2>/dev/null))"; return 1; }
}

# field_setup: the mailbox server and the transit relay for magic-wormhole;
# on failure WORMHOLE_WHY says why and its rows say so.
field_setup() {
    local mb tr plugins
    command -v wormhole >/dev/null ||
        { WORMHOLE_WHY="not run: magic-wormhole is not installed (bash scripts/deps.sh bench)"; return 1; }
    # Both servers are plugins of Debian's twistd3, which lists the ones it has.
    plugins=$(twistd3 --help 2>/dev/null)
    grep -qw wormhole-mailbox <<<"$plugins" && grep -qw transitrelay <<<"$plugins" ||
        { WORMHOLE_WHY="not run: its mailbox server or transit relay is not installed (bash scripts/deps.sh bench)"; return 1; }
    mb=$(free_port) && tr=$(free_port) && [ "$tr" != "$mb" ] || { WORMHOLE_WHY="not run: no free port on 127.0.0.1"; return 1; }
    start_twistd mailbox "$mb" wormhole-mailbox "--port=tcp:$mb:interface=127.0.0.1" \
        "--channel-db=$E2E_ROOT/mailbox.sqlite" || return 1
    start_twistd relay "$tr" transitrelay "--port=tcp:$tr:interface=127.0.0.1" || return 1
    WORMHOLE=(wormhole --relay-url "ws://127.0.0.1:$mb/v1" --transit-helper "tcp:127.0.0.1:$tr")
}

# rsync_copy KEY SOURCE DST: one rsync -a over the master connection; sets
# t0 and t2 (the copy on the disk), or records why not.
rsync_copy() {
    local key=$1 log="$E2E_ROOT/rsync.log"
    command -v rsync >/dev/null || { record_na "$key" "not run: rsync is not installed (bash scripts/deps.sh bench)"; return 1; }
    [ -S "$SSH_CTL" ] || { record_na "$key" "not run: no ssh master connection (${SCP_WHY:-the private sshd did not start})"; return 1; }
    rm -rf "$3"
    t0=$(now)
    if ! timeout "$COPY_LIMIT" rsync -a -e "ssh -o ControlPath=$SSH_CTL -o BatchMode=yes -p $SSH_PORT" \
        "$2" "$(id -un)@127.0.0.1:$3" 2> "$log"; then
        record_failure "$key" "rsync failed: $(tail -1 "$log")"
        rm -rf "$3"
        return 1
    fi
    on_disk "$3" || { record_failure "$key" "the copy could not be synced"; return 1; }
    t2=$(now)
}

# wormhole_copy KEY SOURCE DST: one send and receive started together; sets
# t0 and t2 (the copy written and on the disk), or records why not.
wormhole_copy() {
    local key=$1 code sender rc
    [ ${#WORMHOLE[@]} -gt 0 ] || { record_na "$key" "${WORMHOLE_WHY:-not run: no servers}"; return 1; }
    FIELD_CODE=$((FIELD_CODE + 1))
    code="$FIELD_CODE-bench-copy"
    rm -rf "$3"
    t0=$(now)
    timeout "$COPY_LIMIT" "${WORMHOLE[@]}" send --hide-progress --no-listen --code "$code" "$2" \
        > "$E2E_ROOT/wormhole-send.log" 2>&1 &
    sender=$!
    timeout "$COPY_LIMIT" "${WORMHOLE[@]}" receive --hide-progress --no-listen --accept-file -o "$3" "$code" \
        > "$E2E_ROOT/wormhole-receive.log" 2>&1
    rc=$?
    [ $rc -eq 0 ] && { on_disk "$3" || rc=sync; }
    t2=$(now)
    # A receiver that gave up leaves its sender waiting for it.
    [ "$rc" != 0 ] && kill "$sender" 2>/dev/null
    wait "$sender"
    if [ "$rc" != 0 ]; then
        record_failure "$key" "wormhole receive failed ($rc): $(tail -1 "$E2E_ROOT/wormhole-receive.log")"
        rm -rf "$3"
        return 1
    fi
}

# field_anchor file|tree [COMMAND...]: one copy of the file (or the tree) by
# rsync and one by magic-wormhole, each compared with the original, then
# COMMAND (the anchor copy that goes right before KORVEL's).
field_anchor() {
    local what=$1 t0 t2 dst="$E2E_ROOT/out/field"
    shift
    if [ "$what" = file ]; then
        rsync_copy rsync "$SRC" "$dst" && copied rsync "$dst" "$(elapsed "$t0" "$t2")"
        wormhole_copy wormhole "$SRC" "$dst" && copied wormhole "$dst" "$(elapsed "$t0" "$t2")"
    else
        # rsync's "DIR/" copies what DIR holds into the destination.
        rsync_copy rsync_tree "$TREE/" "$dst" && tree_copied "$dst" rsync_tree "$t0" "$t2"
        wormhole_copy wormhole_tree "$TREE" "$dst" && tree_copied "$dst" wormhole_tree "$t0" "$t2"
    fi
    rm -rf "$dst"
    [ $# -gt 0 ] && "$@"
}

# --- the table and the chart ---------------------------------------------------

# field_figure rate|seconds KEY: "median min max" of KEY, or why it has none.
field_figure() {
    local how=$1 key=$2
    # shellcheck disable=SC2046
    set -- $("$how" "$key")
    if [[ ${1:-} =~ ^[0-9.]+$ ]]; then echo "$1 $2 $3"; else echo "${*:-not measured}"; fi
}

# field_row LABEL KEY rate|seconds KORVEL_KEY [TARGET]: the tool's row,
# KORVEL's figure beside it and how many times as fast KORVEL is (its rate
# over the tool's, or the tool's time over its own), judged against TARGET
# when there is one.
field_row() {
    local label=$1 key=$2 how=$3 target=${5:-} unit="" p k ratio="-" anchor="-" goal="-"
    [ -n "$target" ] && goal="≥ $target"
    [ "$how" = seconds ] && unit=" s"
    read -r -a p <<<"$(field_figure "$how" "$key")"
    k=()
    [ -n "$4" ] && read -r -a k <<<"$(field_figure "$how" "$4")"
    [[ ${k[0]:-} =~ ^[0-9.]+$ ]] && anchor="KORVEL: $(fmt "${k[0]}")$unit"
    if [[ ${p[0]:-} =~ ^[0-9.]+$ ]]; then
        [ "$anchor" != - ] && ratio=$(awk -v p="${p[0]}" -v k="${k[0]}" -v how="$how" -v t="$target" \
            'BEGIN { r = how == "rate" ? k / p : p / k; printf "%.2f%s", r, (t == "" ? "" : (r >= t ? " (met)" : " (not met)")) }')
        row "$label" "$(fmt "${p[0]}")$unit" "$(fmt "${p[1]}")$unit" "$(fmt "${p[2]}")$unit" "$anchor" "$ratio" "$goal"
    else
        row "$label" "${p[*]}" "" "" "$anchor" "-" "$goal"
    fi
}

# field_table: KORVEL on sealed TCP, then scp, rsync and magic-wormhole beside
# it, the file and the tree, every figure timed until the copy is on the disk.
field_table() {
    echo
    echo "KORVEL against the field: the $SIZE-byte file in MB/s (medians of $RUNS copies) and the tree in seconds (medians of $LONG_RUNS copies), every copy checked (cmp, diff -r) and timed until it is on the disk; KORVEL's copies are its sealed TCP rows above, each made right after one by each tool; KORVEL × is how many times as fast KORVEL was"
    echo
    row "measure" "median" "min" "max" "KORVEL (same run)" "KORVEL ×" "target"
    row "---" "---:" "---:" "---:" "---" "---:" "---:"
    field_row "KORVEL pipelined, TCP 127.0.0.1 sealed" k_pipe_tcp rate ""
    field_row "scp to 127.0.0.1 (${SCP_CIPHER:-no cipher}) over one master connection" scp_synced rate k_pipe_tcp
    field_row "rsync -a over the same ssh connection" rsync rate k_pipe_tcp
    field_row "magic-wormhole through its mailbox and transit relay on 127.0.0.1, a whole run" wormhole rate k_pipe_tcp
    field_row "KORVEL the tree tagged, TCP 127.0.0.1 sealed" k_tree_tcp seconds ""
    field_row "scp -r of the tree" scp_tree_synced seconds k_tree_tcp
    field_row "rsync -a of the tree over the same ssh connection" rsync_tree seconds k_tree_tcp 2.0
    field_row "magic-wormhole of the tree (sent as a zip, unpacked), a whole run" wormhole_tree seconds k_tree_tcp
}

# chart_data rate|seconds KEY NAME COLOUR: one bar of the chart: its name, its
# height, its colour and the text above it ("not run" without a figure).
chart_data() {
    local v
    read -r v _ <<<"$(field_figure "$1" "$2")"
    if [[ $v =~ ^[0-9.]+$ ]]; then
        printf '"%s" %s %d "%s"\n' "$3" "$v" "$4" "$(fmt "$v")$([ "$1" = seconds ] && echo " s")"
    else
        printf '"%s" 0 %d "not run"\n' "$3" "$4"
    fi
}

# field_chart: BENCH_CHART, a PNG of two panels: the file's rate and the
# tree's time, one bar a tool, KORVEL's on the sealed TCP link.
field_chart() {
    local d="$E2E_ROOT/chart" korvel=3433892 peer=8947848 k
    command -v gnuplot >/dev/null || { echo "Chart: not drawn: gnuplot is not installed (bash scripts/deps.sh bench)"; return; }
    mkdir -p "$d"
    for k in "k_pipe_tcp KORVEL $korvel" "scp_synced scp $peer" "rsync rsync $peer" "wormhole magic-wormhole $peer"; do
        set -- $k; chart_data rate "$1" "$2" "$3"
    done > "$d/file.dat"
    for k in "k_tree_tcp KORVEL $korvel" "scp_tree_synced scp $peer" "rsync_tree rsync $peer" "wormhole_tree magic-wormhole $peer"; do
        set -- $k; chart_data seconds "$1" "$2" "$3"
    done > "$d/tree.dat"
    if gnuplot > "$d/gnuplot.log" 2>&1 <<PLOT
set terminal pngcairo size 880,360 font "Sans,10"
set output "$BENCH_CHART"
set multiplot layout 1,2 title "KORVEL on its sealed TCP link and the field, all on 127.0.0.1, each copy until it is on the disk (load $(cut -d' ' -f1-3 /proc/loadavg))"
set style fill solid 0.85 noborder
set boxwidth 0.6
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set grid ytics
set xrange [-0.6:3.6]
unset key
set title "the $((SIZE / 1000000)) MB file, MB/s (higher is faster)"
plot "$d/file.dat" using 0:2:3:xtic(1) with boxes lc rgb variable, '' using 0:2:4 with labels offset 0,0.8
set title "the tree of $TREE_FILES files, seconds (lower is faster)"
plot "$d/tree.dat" using 0:2:3:xtic(1) with boxes lc rgb variable, '' using 0:2:4 with labels offset 0,0.8
unset multiplot
PLOT
    then
        echo "Chart: $BENCH_CHART"
    else
        echo "Chart: not drawn: gnuplot failed ($(tail -1 "$d/gnuplot.log"))"
    fi
}
