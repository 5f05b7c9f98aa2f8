#!/bin/bash
# The station's spine, end to end: korvel refuses to run without vantor; two
# linked stations show their screens in colour, answer keys and redraw on a
# resize; Esc on one ends both with the terminals given back; Ctrl+C on one
# gives its terminal back and the other ends because the link was lost, each
# with its own exit status; a side whose terminal cannot show the station, or
# that cannot run its station program, refuses before it joins, and a small
# terminal is named before the wait.
source "$(dirname "$0")/lib.sh" "$1" "$2"

BANNER="KORVEL v0.1 - DOS File copy using VANTOR."
REFUSAL1="Error: you must launch this program by running VANTOR - this program"
REFUSAL2="cannot be run standalone."

# lines_in_order TEXT LINE...: each LINE is a whole line of TEXT, in this order.
lines_in_order() {
    local text=$1
    shift
    awk 'BEGIN { n = ARGC - 1; for (i = 1; i <= n; i++) want[i] = ARGV[i]; ARGC = 1; k = 1 }
         k <= n && $0 == want[k] { k++ }
         END { exit k <= n }' "$@" <<<"$text" && return 0
    echo "--- these lines are not all there, in this order:"
    printf '    %s\n' "$@"
    echo "$text"
    return 1
}
no_escapes() { ! grep -q $'\e' "$1"; }
shows_not() { ! screen "$1" | grep -Eq -- "$2"; }
# The heading in yellow (bright brown) on blue.
heading_in_colour() {
    local row
    row=$(screen_colours "$1" | head -1)
    grep -q $'\e\\[44m' <<<"$row" && grep -q $'\e\\[93mLocal disk:' <<<"$row"
}
# The highlight's brown background on row N.
highlight_on_row() { screen_colours "$1" | sed -n "${2}p" | grep -q $'\e\\[43m'; }

# --- korvel started by hand ---------------------------------------------------

for args in "" "-net 1234"; do
    # shellcheck disable=SC2086
    out=$("$KORVEL" $args </dev/null 2>&1)
    rc=$?
    check "korvel $args without vantor exits with status 1" test "$rc" -eq 1
    check "korvel $args without vantor prints the banner and the refusal" \
        lines_in_order "$out" "$BANNER" "Initializing..." "$REFUSAL1" "$REFUSAL2"
done

# On a terminal too it refuses before drawing anything: not one escape
# sequence reaches the terminal.
RAW="$E2E_ROOT/alone.raw"
tm new-session -d -s alone -x 80 -y 25 \
    "bash -c 'read -r _; $(printf '%q' "$KORVEL"); echo KORVEL-EXIT \$?; exec sleep 3600'"
tm pipe-pane -o -t alone "cat > $(printf '%q' "$RAW")"
keys alone Enter
check "korvel alone on a terminal ends with status 1" wait_for alone "^KORVEL-EXIT 1$" 5
check "korvel alone on a terminal shows the refusal" lines_in_order "$(screen alone)" "$BANNER" "$REFUSAL1" "$REFUSAL2"
check "korvel alone draws no screen" no_escapes "$RAW"
end_station alone

# --- vantor's own words ------------------------------------------------------------

help_lists() {
    local text w
    text=$("$VANTOR" --help)
    for w in "--local PATH" "--listen [ADDR][:PORT]" "--connect HOST[:PORT]" "--code CODE" "--code-file FILE|-" \
        "--listen --relay HOST[:PORT]" "--connect --relay HOST[:PORT]" "--program PATH" "--help | --version"; do
        grep -qF -- "$w" <<<"$text" || { echo "--- vantor --help does not list $w"; return 1; }
    done
}
check "vantor --help lists every way to start it" help_lists
check "vantor --help lists its exit statuses" \
    bash -c "$(printf '%q' "$VANTOR") --help | grep -Eq '^  3 +the link to the other station was lost$'"
check "vantor --version names its version" bash -c "$(printf '%q' "$VANTOR") --version | grep -qx 'vantor 0.1'"
"$VANTOR" --no-such-option >/dev/null 2>&1
check "vantor refuses an unknown option with status 2" test $? -eq 2

# --- two linked stations --------------------------------------------------------

check "both stations show their screen" start_pair

check "the heading is yellow on blue" heading_in_colour A
check "the highlight is on the first entry" highlight_on_row A 3
keys A Down
check "Down moves the highlight" wait_until 3 highlight_on_row A 4

tm resize-window -t A -x 70 -y 20
check "a small terminal says so" wait_for A "^Terminal is 70x20: KORVEL needs 80x25" 3
tm resize-window -t A -x 80 -y 25
check "the full size shows the whole screen again" wait_for A "^Send:" 3
check "the notice about the size is gone" wait_until 3 shows_not A "KORVEL needs"

started=$(date +%s%N)
keys A Escape
check "Esc ends the station where it was pressed" wait_for A "^VANTOR-EXIT 0$" 3
check "Esc ends the other station too" wait_for B "^VANTOR-EXIT 0$" 3
echo "info: both stations ended $(( ($(date +%s%N) - started) / 1000000 )) ms after Esc"
check "the Esc side says why it ended" wait_for A "^The run ended: Esc was pressed here\.$" 1
check "the other side says why it ended" wait_for B "^The run ended: the other station ended it\.$" 1
check "the Esc side's terminal is given back" terminal_restored A
check "the other side's terminal is given back" terminal_restored B
end_station A
end_station B

# --- Ctrl+C -------------------------------------------------------------------------

check "a second pair starts" start_pair
keys B C-c
check "Ctrl+C ends the station at once, with the signal's status" wait_for B "^VANTOR-EXIT 130$" 3
check "Ctrl+C's side says so in plain words" wait_for B "^The run ended: stopped with Ctrl\+C\.$" 1
check "Ctrl+C gives the terminal back" terminal_restored B
check "the other station ends because the link was lost" \
    wait_for A "^The run ended: the link to the other station was lost\.$" 3
check "the other station's vantor ends with the lost link's status" wait_for A "^VANTOR-EXIT 3$" 3
check "the other station's terminal is given back" terminal_restored A
end_station A
end_station B

# --- a side whose terminal cannot show the station ------------------------------------

# start_with_term NAME DIR TERM SIZE: vantor as start_station starts it, with
# TERM set to the given value, in a pane of SIZE (80x25).
start_with_term() {
    local name=$1 dir=$2 term=$3 size=${4:-80x25}
    local cmd="cd $(printf '%q' "$dir") && TERM=$(printf '%q' "$term") $(printf '%q' "$VANTOR") --program $(printf '%q' "$KORVEL") --local $(printf '%q' "$SOCK"); echo VANTOR-EXIT \$?; exec sleep 3600"
    tm new-session -d -s "$name" -x "${size%x*}" -y "${size#*x}" "bash -c $(printf '%q' "$cmd")"
}

# It says why and ends before it waits or joins: the partner never meets it,
# so it is never told that the other station ended the run.
SOCK="$E2E_ROOT/refuse.sock"
start_station A "$DIR_A" --local "$SOCK"
check "a station waits for a partner" wait_for A "Waiting for the other station" 10
for term in dumb no-such-terminal ""; do
    start_with_term B "$DIR_B" "$term"
    check "TERM='$term': vantor refuses with status 1" wait_for B "^VANTOR-EXIT 1$" 5
    check "TERM='$term': it says why" wait_for B "^vantor: TERM.*(cannot place the cursor|is unknown here|is not set)" 1
    end_station B
done
# A station program this user cannot run is named in one line, with the
# reason, before the wait: a missing file, a file without execute permission,
# a directory, and (as root) a program in a directory closed to the user the
# side runs as, with vantor itself where that user can reach it.
mkdir -m 700 "$E2E_ROOT/closed"
install -m 755 "$KORVEL" "$E2E_ROOT/closed/korvel"
install -m 644 "$KORVEL" "$E2E_ROOT/no-x"
mkdir "$E2E_ROOT/a-directory"
# said_alone NAME LINE: LINE is the pane's only line from vantor (wrapped rows joined).
said_alone() {
    local said
    said=$(tm capture-pane -p -J -t "$1" | grep '^vantor:')
    [ "$said" = "$2" ] || { echo "--- vantor said: $said"; return 1; }
}
cases=("missing||$E2E_ROOT/missing/korvel|No such file or directory"
    "without execute permission||$E2E_ROOT/no-x|Permission denied"
    "that is a directory||$E2E_ROOT/a-directory|Is a directory")
if [ "$(id -u)" -eq 0 ]; then
    if programs_for_others 65534; then
        cases+=("in a directory closed to the side's user|setpriv --reuid=65534 --regid=65534 --clear-groups --|$E2E_ROOT/closed/korvel|Permission denied")
    else
        echo "skipped: a station program closed to another user, as that user cannot reach vantor"
    fi
fi
for c in "${cases[@]}"; do
    IFS='|' read -r what prefix program reason <<<"$c"
    vantor=$VANTOR
    [ -n "$prefix" ] && vantor=$OTHERS_VANTOR
    VANTOR=$vantor KORVEL=$program start_net B "$DIR_B" "$prefix" --local "$SOCK"
    check "station program $what: vantor refuses with status 1" wait_for B "^VANTOR-EXIT 1$" 5
    check "station program $what: it says why in one line" \
        said_alone B "vantor: cannot run the station program $program: $reason"
    check "station program $what: before it joins" shows_not B "Linked as station"
    end_station B
done
check "the waiting station was never joined" shows_not A "Linked as station|VANTOR-EXIT"
check "a station on a good terminal still joins it" start_with_term B "$DIR_B" tmux-256color
check "the two link" wait_for B "Local disk:" 10
keys B Escape
check "and end with Esc" wait_for A "^VANTOR-EXIT 0$" 5
end_station A
end_station B

# A terminal below 80x25 is named before the wait; the station still starts
# and shows what fits.
start_with_term A "$DIR_A" tmux-256color 70x20
check "a small terminal is named before the wait" \
    wait_for A "^vantor: the terminal is 70x20; the station needs 80x25\.$" 5
check "and the station still waits for its partner" wait_for A "Waiting for the other station" 5
end_station A

finish
