#!/bin/bash
# A station never outlives its host: vantor is killed (TERM, HUP, KILL) while
# its station is idle, while it sends a long file and while it receives one.
# Each time the station program ends by itself within seconds, the pane's
# terminal is given back as a shell expects it, the station says why the run
# ended, and the other station ends with the line it shows for a quit notice.
source "$(dirname "$0")/lib.sh" "$1" "$2"

# gone PID: the process has ended (reaped, or a zombie nobody reaps here).
gone() { [ ! -e /proc/"$1" ] || [ "$(sed 's/^.*) //' /proc/"$1"/stat 2>/dev/null | cut -c1)" = Z ]; }

# pair_in DIR_A DIR_B: stations A and B linked on this machine.
pair_in() {
    local sock="$E2E_ROOT/link-$RANDOM.sock"
    start_station A "$1" --local "$sock"
    wait_for A "Waiting for the other station" 10 || return 1
    start_station B "$2" --local "$sock"
    wait_for A "Local disk:" 10 && wait_for B "Local disk:" 10
}

# under_way ROLE DIR_A DIR_B: A idle, sending its long file to B, or
# receiving B's. While a file is on its way, the station that will lose its
# host is stopped once the receiver shows progress, so that the host's end
# surely lands in the middle of the file, however fast it streams; FROZEN is
# then its pid, to let it go on once its vantor is gone.
FROZEN=
under_way() {
    local role=$1 dir_a=$2 dir_b=$3
    FROZEN=
    case $role in
        idle) return 0 ;;
        sending)
            select_entry A "$dir_a" big && keys A F1 || return 1
            wait_for B "Recieving: [0-9]+ Mb left" 20 || return 1 ;;
        receiving)
            select_entry B "$dir_b" big && keys B F1 || return 1
            wait_for A "Recieving: [0-9]+ Mb left" 20 || return 1 ;;
    esac
    FROZEN=$(station_pid A) || { echo "--- no station program in A"; return 1; }
    kill -STOP "$FROZEN"
    wait_until 5 stopped "$FROZEN" || { echo "--- A did not stop"; return 1; }
}

# host_killed SIGNAL: A's vantor is killed with SIGNAL; A's station program ends.
host_killed() {
    local sig=$1 vantor station
    vantor=$(child_named "$(pane_info A '#{pane_pid}')" vantor) && station=$(child_named "$vantor" korvel) ||
        { echo "--- no vantor and station program in A"; return 1; }
    kill -"$sig" "$vantor"
    wait_until 5 gone "$vantor" || { echo "--- vantor did not end on SIG$sig"; return 1; }
    [ -n "$FROZEN" ] && kill -CONT "$FROZEN"
    wait_until 10 gone "$station" || { echo "--- the station program $station still runs; its parent is $(awk '{print $4}' /proc/"$station"/stat)"; return 1; }
}

peer_told() {
    wait_for B "^The run ended: the other station ended it\.$" 20 && wait_for B "^VANTOR-EXIT 0$" 5
}

for sig in TERM HUP KILL; do
    for role in idle sending receiving; do
        d="$E2E_ROOT/$sig-$role"
        mkdir -p "$d-a" "$d-b"
        # The long file is there before the lists are read, on the sending side only.
        [ "$role" = sending ] && make_long_file "$d-a/big"
        [ "$role" = receiving ] && make_long_file "$d-b/big"
        failed=$E2E_FAILED
        check "a pair, A $role (SIG$sig next)" pair_in "$d-a" "$d-b"
        [ "$E2E_FAILED" = "$failed" ] && check "A $role: the transfer is under way" under_way "$role" "$d-a" "$d-b"
        if [ "$E2E_FAILED" = "$failed" ]; then
            check "SIG$sig to A's vantor, A $role: A's station program ends" host_killed "$sig"
            check "SIG$sig, A $role: A's terminal is given back" wait_until 5 terminal_restored A
            # Not at the start of a row: the pane's shell may write its own
            # line while the station still has the terminal in its modes.
            check "SIG$sig, A $role: A says why the run ended" \
                wait_for A "The run ended: vantor, which started this station, has ended\.$" 5
            check "SIG$sig, A $role: B ends as by the other station's Esc" peer_told
        fi
        [ -n "$FROZEN" ] && kill -CONT "$FROZEN" 2>/dev/null
        end_station A
        end_station B
    done
done

finish
