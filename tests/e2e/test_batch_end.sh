#!/bin/bash
# A failure the receiver meets after the sender's last block reaches the
# sender and is said there, on the local socket and over --listen/--connect:
# the receiving disk filling once every block of a folder is on its way, and
# the receiving directory removed then. Neither side ends the batch quietly.
#
# Nothing here races the stations: the receiver is held (SIGSTOP) while the
# sender sends the whole folder, which fits the streaming window, so every
# block is on its way before the receiver reads any of it. To get there the
# sender is held too while the receiver answers the folder's offer (the one
# message the sender waits for), and each step waits for what a screen shows.
source "$(dirname "$0")/lib.sh" "$1" "$2"

CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
panel_matches() { screen_colours "$1" | $CELLS panel | grep -qE -- "$2"; }
export PANE_COLS=200 PANE_ROWS=40
# The status field, not the panel's history beside it: what stands once the batch is over.
field_says() { screen_line "$1" 25 | cut -c1-80 | grep -qE -- "$2"; }

MOUNTS=()
cleanup_mounts() {
    local m
    for m in "${MOUNTS[@]}"; do umount -l "$m" 2>/dev/null; done
    e2e_cleanup
}
trap cleanup_mounts EXIT

# pair LINK SENDER_DIR RECEIVER_DIR SOCKET: A sends from SENDER_DIR, B
# receives in RECEIVER_DIR, joined at SOCKET (local) or over TCP (net).
pair() {
    if [ "$1" = local ]; then
        start_net A "$2" "" --local "$4"
        wait_for A "Waiting for the other station" 10 || return 1
        start_net B "$3" "" --local "$4"
    else
        local port code
        port=$(free_port) || return 1
        start_net A "$2" "" --listen "127.0.0.1:$port"
        wait_for A "^Join code: " 10 || return 1
        code=$(screen A | sed -n 's/^Join code: //p' | head -1)
        start_net B "$3" "" --connect "127.0.0.1:$port" --code "$code"
    fi
    wait_for A "Local disk:" 15 && wait_for B "Local disk:" 15
}

hold() { kill -STOP "$1" && wait_until 5 stopped "$1"; }

# late_failure LINK FAULT: the folder F (three files of 40 KB, well inside the
# window) goes while B is held; FAULT strikes B's side before it goes on.
late_failure() {
    local link=$1 fault=$2 from="$E2E_ROOT/$1-$2-a" to="$E2E_ROOT/$1-$2-b" pid_a pid_b
    mkdir -p "$from/F" "$to"
    for f in a b c; do head -c 40000 /dev/urandom > "$from/F/$f.bin"; done
    if [ "$fault" = full ]; then
        mount -t tmpfs -o size=2m tmpfs "$to" || { echo "skipped: a small file system here ($link): mount failed"; return 0; }
        MOUNTS+=("$to")
    fi
    local started=1
    pair "$link" "$from" "$to" "$E2E_ROOT/$link-$fault.sock" && started=0
    check "$link/$fault: the stations start" test "$started" = 0
    [ "$started" = 0 ] || { end_station A; end_station B; return 1; }
    check "$link/$fault: A highlights F" select_entry A "$from" F
    pid_a=$(station_pid A) && pid_b=$(station_pid B)
    keys A Insert
    check "$link/$fault: B is held" hold "$pid_b"
    keys A F1
    # The offer goes in the turn that shows the batch; A then waits for its answer.
    check "$link/$fault: A offers F" wait_until 10 panel_matches A "→ batch 0 of 3 files"
    check "$link/$fault: A is held" hold "$pid_a"
    kill -CONT "$pid_b"
    check "$link/$fault: B takes F" wait_for B "Recieving 'F'" 10
    check "$link/$fault: B is held again" hold "$pid_b"
    kill -CONT "$pid_a"
    check "$link/$fault: every block of F is on its way" wait_until 10 panel_matches A "→ batch 3 of 3 files"
    if [ "$fault" = full ]; then
        head -c 4000000 /dev/zero > "$to/filler" 2>/dev/null
        check "$link/$fault: the disk is full" test "$(df --output=avail "$to" | tail -1)" -eq 0
    else
        rm -rf "$to"
    fi
    kill -CONT "$pid_b"
    if [ "$fault" = full ]; then
        check "$link/$fault: B says the batch stopped" wait_until 15 field_says B "The batch stopped: No space left on device"
    else
        check "$link/$fault: B says F was not received" wait_until 15 field_says B "'F.*' (not received completely|Cannot receive)"
    fi
    check "$link/$fault: A's batch is over" wait_until 15 eval '! panel_matches A "→ batch "'
    if [ "$fault" = full ]; then
        check "$link/$fault: and A says so too" field_says A "The other station stopped the batch: No space left on device"
    else
        check "$link/$fault: and A says why" field_says A "refused by the other station: No such file or directory"
    fi
    keys A "after the batch" Enter
    check "$link/$fault: the link stays" wait_for B "^MESSAGE: after the batch" 10
    keys A Escape
    check "$link/$fault: Esc ends both" wait_for B "^VANTOR-EXIT 0$" 10
    end_station A
    end_station B
}

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: a small file system that fills: mounting one needs root"
else
    late_failure local full
    late_failure net full
fi
late_failure local removed
late_failure net removed

finish
