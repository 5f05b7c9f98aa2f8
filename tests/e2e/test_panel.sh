#!/bin/bash
# The companion panel in terminals larger than 80x25. The same run goes at
# 80x25, 140x40 (panel on the right) and 100x40 (panel below); at every
# checkpoint where the screen does not depend on timing, the 80x25 screen of
# the larger terminals is the 80x25 run's cell for cell, colours included.
# The panel shows the directory, the highlighted entry's full name, a
# transfer's progress each way (the sender frozen with SIGSTOP so the line
# can be read) and the completed transfer in its history; the terminal's title
# names the directory while the run lasts and is given back at its end. At
# 80x25, and with --no-panel, nothing is drawn beyond the screen. A terminal
# without a screen of the program's own (TERM=linux) is cleared at the end.
source "$(dirname "$0")/lib.sh" "$1" "$2"
CELLS="python3 $(dirname "$(readlink -f "$0")")/pane_cells.py"
CHECKS="$E2E_ROOT/checks"
mkdir -p "$CHECKS"
# The tmux server ends with its last session, and a client that comes while
# it ends finds no server: a session kept for the whole test keeps it up
# between the runs, which end all their own sessions.
tm new-session -d -s keep "sleep 3600"

LONG=report_2024_final_v2.pdf

# make_dirs SIZE: the same files for every run, under a directory of its own.
make_dirs() {
    local root="$E2E_ROOT/$1"
    mkdir -p "$root/a" "$root/b"
    head -c 300000 /dev/zero | tr '\0' 'x' > "$root/a/report_2024_final_v1.pdf"
    head -c 300000 /dev/zero | tr '\0' 'y' > "$root/a/$LONG"
    make_long_file "$root/a/big"
    echo hello > "$root/b/note.txt"
}

# grid SIZE CHECKPOINT STATION: keeps the station's 80x25 screen, cell by cell.
grid() { tm capture-pane -p -e -N -t "$3" | $CELLS grid > "$CHECKS/$1.$2.$3"; }
panel_text() { screen "$1" | $CELLS panel; }
# The panel's rows joined, runs of blanks made one: a history line wrapped
# over rows reads whole again.
panel_shows() { panel_text "$1" | tr '\n' ' ' | tr -s ' ' | grep -F -- "$2" >/dev/null; }
panel_empty() { [ -z "$(panel_text "$1" | tr -d ' \n')" ]; }
panel_matches() { panel_text "$1" | grep -E -- "$2" >/dev/null; }
# same_cells FILE FILE: two screens kept by grid are equal; else the first cells that differ.
same_cells() {
    [ -s "$1" ] && cmp -s "$1" "$2" && return 0
    diff "$1" "$2" | head -6
    return 1
}
panel_below() { screen "$1" | sed -n '26,$p' | grep -F -- "$2" >/dev/null; }
same_screen() { tm capture-pane -p -e -N -t "$1" | $CELLS grid | cmp -s - "$2"; }
title() { pane_info "$1" '#{pane_title}'; }
title_matches() { [[ "$(title "$1")" =~ $2 ]]; }

# select_long STATION: the highlight onto $LONG, the fifth entry (".", "..",
# big, report..._v1, report..._v2). The list cuts both report names to the
# same text, so the highlight's row tells which one it is on.
on_row() { [ "$(highlight "$1" | cut -d' ' -f1)" = "$2" ]; }
select_long() {
    keys "$1" PgUp PgUp PgUp PgUp Down Down Down Down
    wait_until 5 on_row "$1" 7 || { echo "--- $1 highlights row $(highlight "$1")"; return 1; }
}

# The station program in a pane: vantor's child.
korvel_pid() { pgrep -P "$(pgrep -P "$(pane_info "$1" '#{pane_pid}')" vantor)" korvel; }

# run_at LABEL SIZE [vantor options...]
run_at() {
    local label=$1 size=$2 options=("${@:3}")
    PANE_COLS=${size%x*}
    PANE_ROWS=${size#*x}
    make_dirs "$label"
    local root="$E2E_ROOT/$label"
    end_station A
    end_station B
    DIR_A="$root/a"
    DIR_B="$root/b"
    SOCK="$E2E_ROOT/$label.sock"
    tm new-session -d -s T -x "$PANE_COLS" -y "$PANE_ROWS" "sleep 3600"
    local title_before
    title_before=$(title T)
    tm kill-session -t T
    start_station A "$DIR_A" --local "$SOCK" "${options[@]}"
    wait_for A "Waiting for the other station" 10 || return 1
    start_station B "$DIR_B" --local "$SOCK" "${options[@]}"
    wait_for A "Local disk:" 10 && wait_for B "Local disk:" 10 || return 1
    grid "$label" start A
    grid "$label" start B

    select_long A || return 1
    if [ "$size" = 80x25 ] || [ ${#options[@]} -gt 0 ]; then
        check "$size ${options[*]}: nothing beyond the screen" panel_empty A
    else
        check "$size: the panel shows the directory" wait_until 5 panel_shows A "$DIR_A"
        check "$size: the panel shows the highlighted name whole" wait_until 5 panel_shows A "$LONG"
        check "$size: the panel shows the highlighted size" panel_shows A "300,000 bytes"
        check "$size: the title names the directory" wait_until 5 test "$(title A)" = "KORVEL: $DIR_A idle"
    fi
    grid "$label" selected A

    keys A "hello there"
    keys A Enter
    wait_for B "^MESSAGE: hello there" 5 || return 1
    grid "$label" text B

    keys A F1
    wait_until 30 arrived "$LONG" "$DIR_B" "$DIR_A" || return 1
    wait_for A "F1: Send file|Sent '" 10 || return 1
    wait_for B "report_2…al_v2\.pdf +300,000" 5 || return 1
    grid "$label" sent A
    grid "$label" sent B
    if [ "$size" != 80x25 ] && [ ${#options[@]} -eq 0 ]; then
        check "$size: the sender's history has the text and the completed file" \
            wait_until 5 panel_shows A "sent '$LONG', 300,000 bytes in"
        check "$size: the receiver's history has the text" panel_shows B "← hello there"
        check "$size: the receiver's history has the completed file" panel_shows B "received '$LONG', 300,000 bytes in"
    fi
    if [ "$size" = 80x25 ]; then
        tm resize-window -t A -x 140 -y 40
        check "80x25 grown to 140x40: the panel appears" wait_until 5 panel_shows A "$DIR_A"
        tm resize-window -t A -x 100 -y 40
        check "then at 100x40: the panel moves below" wait_until 5 panel_below A "$DIR_A"
        tm resize-window -t A -x 80 -y 25
        check "back at 80x25: the screen is the one kept before the resizes" \
            wait_until 5 same_screen A "$CHECKS/$label.sent.A"
    fi
    [ ${#options[@]} -gt 0 ] && check "$size ${options[*]}: the title is left alone" test "$(title A)" = "$title_before"

    # A transfer under way: the sender frozen once progress shows.
    select_entry A "$DIR_A" big || return 1
    keys A F1
    wait_for B "Recieving: [0-9]+ Mb left" 30 || return 1
    if [ "$size" != 80x25 ] && [ ${#options[@]} -eq 0 ]; then
        wait_until 10 panel_shows A "→ big" || return 1
    fi
    local pid
    pid=$(korvel_pid A)
    kill -STOP "$pid"
    local part
    part=$(ls -A "$DIR_B" | grep '^\.big\.korvel-part')
    check "$size: the transfer is still under way" test "$(stat -c %s "$DIR_B/$part")" -lt 2000000000
    if [ "$size" != 80x25 ] && [ ${#options[@]} -eq 0 ]; then
        local moving='big +[█░]+ +[0-9]+%  ([0-9]+\.[0-9]|--) MB/s  ([0-9:]+|--:--) left'
        check "$size: the sender's panel shows the transfer" panel_matches A "→ $moving"
        check "$size: the receiver's panel shows the transfer" wait_until 5 panel_matches B "← $moving"
        check "$size: the receiver's title says what it receives" \
            wait_until 5 title_matches B "^KORVEL: $DIR_B receiving big [0-9]+%$"
    fi
    kill -CONT "$pid"
    keys B Escape
    wait_for A "^VANTOR-EXIT 0$" 10 && wait_for B "^VANTOR-EXIT 0$" 10 || return 1
    check "$size ${options[*]}: the title is given back at the end" test "$(title A)" = "$title_before"
    end_station A
    end_station B
}

for size in 80x25 140x40 100x40; do
    check "the run at $size" run_at "$size" "$size"
done
check "the run at 140x40 with --no-panel" run_at no-panel 140x40 --no-panel

# blue_cells NAME: how many cells of the pane's 80x25 that hold a character
# have a blue background (a row's trailing blanks are not captured).
blue_cells() { tm capture-pane -p -e -N -t "$1" | $CELLS grid | grep -c "'bg', '44'"; }

# TERM=linux has no screen of the program's own: the end of the run clears the
# terminal instead of leaving the station's blue screen under the last line.
run_linux() {
    local root="$E2E_ROOT/linux"
    mkdir -p "$root/a" "$root/b"
    end_station A
    end_station B
    start_net A "$root/a" "TERM=linux" --local "$E2E_ROOT/linux.sock"
    wait_for A "Waiting for the other station" 10 || return 1
    start_net B "$root/b" "TERM=linux" --local "$E2E_ROOT/linux.sock"
    wait_for A "Local disk:" 10 && wait_for B "Local disk:" 10 || return 1
    check "TERM=linux: the screen is blue while the run lasts" test "$(blue_cells A)" -gt 500
    keys A Escape
    wait_for A "^VANTOR-EXIT 0$" 10 && wait_for B "^VANTOR-EXIT 0$" 10 || return 1
    check "TERM=linux: no blue cell is left where Esc was pressed" test "$(blue_cells A)" -eq 0
    check "TERM=linux: nor on the other station" test "$(blue_cells B)" -eq 0
    check "TERM=linux: the list's frame is gone" test "$(screen A | grep -c '[│┌└]')" -eq 0
    check "TERM=linux: why the run ended is on the cleared screen's first row" \
        test "$(screen_line A 1)" = "The run ended: Esc was pressed here."
    end_station A
    end_station B
}
check "the run with TERM=linux" run_linux

for checkpoint in start.A start.B selected.A text.B sent.A sent.B; do
    for label in 140x40 100x40 no-panel; do
        check "$label: the 80x25 screen at '$checkpoint' is the 80x25 run's" \
            same_cells "$CHECKS/80x25.$checkpoint" "$CHECKS/$label.$checkpoint"
    done
done

finish
