# Shared by the end-to-end tests: each test runs real stations through vantor
# in panes of a private tmux server (80x25), types keys, reads the panes and
# compares files. Source it with the vantor and korvel paths as $1 and $2.
set -u

VANTOR=$(readlink -f "$1")
KORVEL=$(readlink -f "$2")
E2E_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/korvel-e2e.XXXXXX")
TMUX_SOCKET="korvel-e2e-$$"
E2E_FAILED=0
E2E_PASSED=0
export XDG_RUNTIME_DIR="$E2E_ROOT/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

cat > "$E2E_ROOT/tmux.conf" <<'CONF'
set -g default-terminal tmux-256color
set -g status off
set -g escape-time 0
CONF
tm() { tmux -L "$TMUX_SOCKET" -f "$E2E_ROOT/tmux.conf" "$@"; }

e2e_cleanup() {
    tm kill-server >/dev/null 2>&1
    rm -rf "$E2E_ROOT"
}
trap e2e_cleanup EXIT

# start_station NAME DIR [vantor options...]: a pane of 80x25 (or
# $PANE_COLS x $PANE_ROWS) in DIR running vantor; when vantor ends the pane
# shows "VANTOR-EXIT <status>" and stays.
start_station() {
    local name=$1 dir=$2
    shift 2
    local args=""
    for a in "$@"; do args+=" $(printf '%q' "$a")"; done
    local cmd="cd $(printf '%q' "$dir") && $(printf '%q' "$VANTOR") --program $(printf '%q' "$KORVEL")$args; echo VANTOR-EXIT \$?; exec sleep 3600"
    tm new-session -d -s "$name" -x "${PANE_COLS:-80}" -y "${PANE_ROWS:-25}" "bash -c $(printf '%q' "$cmd")"
}

# A pane's text, one line per row.
screen() { tm capture-pane -p -t "$1"; }
# A pane's text with colour escapes.
screen_colours() { tm capture-pane -p -e -t "$1"; }
# Row N (1-based) of a pane.
screen_line() { screen "$1" | sed -n "${2}p"; }

keys() { local name=$1; shift; tm send-keys -t "$name" "$@"; }

# pane_info NAME FORMAT: a tmux format value of a pane, e.g. '#{pane_tty}'.
pane_info() { tm display-message -p -t "$1" "$2"; }

# end_station NAME: closes the pane and whatever still runs in it.
end_station() { tm kill-session -t "$1" >/dev/null 2>&1; }

# terminal_restored NAME: the pane's terminal is as a shell expects it: off
# the program's own screen, cursor shown, cursor keys and keypad in normal
# mode, line editing and echo on.
terminal_restored() {
    local name=$1 flags modes
    flags=$(pane_info "$name" '#{alternate_on}#{cursor_flag}#{keypad_cursor_flag}#{keypad_flag}')
    if [ "$flags" != 0100 ]; then
        echo "--- $name: alternate screen, cursor, cursor keys, keypad flags are $flags, not 0100"
        return 1
    fi
    modes=$(stty -a < "$(pane_info "$name" '#{pane_tty}')") || return 1
    for mode in icanon echo isig; do
        if ! tr ' ;' '\n\n' <<<"$modes" | grep -qx -- "$mode"; then
            echo "--- $name: the terminal mode $mode is off"
            return 1
        fi
    done
}

# wait_for NAME REGEX [SECONDS]: until the pane shows REGEX (grep -E).
wait_for() {
    local name=$1 pattern=$2 limit=${3:-10}
    local deadline=$((SECONDS + limit))
    while [ $SECONDS -le $deadline ]; do
        screen "$name" | grep -Eq -- "$pattern" && return 0
        sleep 0.05
    done
    echo "--- $name did not show /$pattern/ within ${limit}s; it shows:"
    screen "$name"
    return 1
}

# wait_until SECONDS COMMAND...: until the command succeeds.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    while [ $SECONDS -le $deadline ]; do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# Two stations A and B linked on this machine, in directories $DIR_A and $DIR_B.
start_pair() {
    DIR_A="$E2E_ROOT/a"
    DIR_B="$E2E_ROOT/b"
    mkdir -p "$DIR_A" "$DIR_B"
    SOCK="$E2E_ROOT/link.sock"
    start_station A "$DIR_A" --local "$SOCK" "$@"
    wait_for A "Waiting for the other station" 10 || return 1
    start_station B "$DIR_B" --local "$SOCK" "$@"
    wait_for A "Local disk:" 10 && wait_for B "Local disk:" 10
}

# "ROW NAME" for the panel row on the brown background (the highlight).
highlight() {
    screen_colours "$1" | sed -n '3,20p' | awk '
        index($0, "\033[43m") { row = NR + 2
            gsub(/\033\[[0-9;]*m/, ""); sub(/^ │/, ""); split($0, f, " ")
            print row, f[1] }'
}
highlighted() { highlight "$1" | cut -d' ' -f2-; }
highlight_on() { [ "$(highlighted "$1")" = "$2" ]; }

# select_entry STATION DIR NAME: the highlight onto NAME. The list is ".",
# "..", then the names in byte order as the last scan found them, which is
# the directory as it is now: only a received file changes it, and that
# rereads the list.
select_entry() {
    local station=$1 dir=$2 name=$3 index downs=()
    index=$( (echo .; echo ..; LC_ALL=C ls -A "$dir" | LC_ALL=C sort) | grep -nxF -- "$name" | cut -d: -f1)
    keys "$station" PgUp PgUp PgUp PgUp
    for ((k = 1; k < index; k++)); do downs+=(Down); done
    [ ${#downs[@]} -gt 0 ] && keys "$station" "${downs[@]}"
    wait_until 5 highlight_on "$station" "$name" || { echo "--- $station highlights '$(highlighted "$station")', not $name"; return 1; }
}

# arrived NAME TO_DIR FROM_DIR: the copy of NAME is there and whole.
arrived() { [ -f "$2/$1" ] && cmp -s "$3/$1" "$2/$1"; }

# send FROM FROM_DIR TO_DIR NAME: F1 on NAME, until the copy is whole.
send() {
    local from=$1 from_dir=$2 to_dir=$3 name=$4
    select_entry "$from" "$from_dir" "$name" || return 1
    keys "$from" F1
    wait_until 60 arrived "$name" "$to_dir" "$from_dir" || { echo "--- $name did not arrive whole"; return 1; }
    # Ready again: the seed's text, or the line that says what went.
    wait_for "$from" "F1: Send file|Sent '" 10
}

# --- stations on the network ---

# A port no socket of this machine uses, picked at random (from /proc, so no
# tool beyond bash is needed).
free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 40000))
        grep -q "$(printf ':%04X ' "$port")" /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$port"; return 0; }
    done
    return 1
}

# mistyped CODE PLACE: the join code CODE with its word at PLACE (1-4; 1 names
# the meeting, the others are the secret) swapped for another word of the list.
mistyped() {
    local words other
    IFS=- read -r -a words <<<"$1"
    other=acid
    [ "${words[$2 - 1]}" = acid ] && other=cup
    words[$2 - 1]=$other
    (IFS=-; echo "${words[*]}")
}

# type_code NAME CODE: types CODE at the pane's prompt as a user would: the
# first three letters of each word, then Tab to complete it; then Enter.
type_code() {
    local word
    for word in ${2//-/ }; do
        keys "$1" -l "${word:0:3}"
        keys "$1" Tab
    done
    keys "$1" Enter
}

# start_net NAME DIR PREFIX ARGS...: a station as start_station starts it, with
# shell words run before vantor (a file-size limit, another user); 80x25 or
# $PANE_COLS x $PANE_ROWS.
start_net() {
    local name=$1 dir=$2 prefix=$3
    shift 3
    local args=""
    for a in "$@"; do args+=" $(printf '%q' "$a")"; done
    local cmd="cd $(printf '%q' "$dir") && $prefix $(printf '%q' "$VANTOR") --program $(printf '%q' "$KORVEL")$args; echo VANTOR-EXIT \$?; exec sleep 3600"
    tm new-session -d -s "$name" -x "${PANE_COLS:-80}" -y "${PANE_ROWS:-25}" "bash -c $(printf '%q' "$cmd")"
}

# station_pid NAME: the pid of the station program in a pane (the pane's
# shell runs vantor, vantor runs korvel).
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null; }
child_named() {
    local c
    for c in $(children_of "$1"); do
        [ "$(cat /proc/"$c"/comm 2>/dev/null)" = "$2" ] && { echo "$c"; return 0; }
    done
    return 1
}
station_pid() {
    local vantor
    vantor=$(child_named "$(pane_info "$1" '#{pane_pid}')" vantor) && child_named "$vantor" korvel
}

# stopped PID: every thread of the process is stopped (a SIGSTOP has taken hold).
stopped() {
    local t
    for t in /proc/"$1"/task/*/stat; do
        [ "$(sed 's/^.*) //' "$t" 2>/dev/null | cut -c1)" = T ] || return 1
    done
}

# keys_waiting NAME COUNT: at least COUNT bytes typed into the pane wait,
# unread, in its terminal (tmux writes them to the pane in its own time).
keys_waiting() {
    python3 - "$(pane_info "$1" '#{pane_tty}')" "$2" <<'PY'
import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
waiting = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
sys.exit(0 if waiting >= int(sys.argv[2]) else 1)
PY
}

# press_together KEY BYTES: KEY (BYTES long on the terminal) is pressed on A
# and on B while both station programs are stopped, and then both go on.
# Neither can have acted on the other's key when it reads its own: a station
# looks at its keys before it handles a message, at most one message passes
# between two looks, and after a stop longer than the few milliseconds
# between looks the first look reads the terminal.
press_together() {
    local key=$1 bytes=$2 pid_a pid_b ok=1
    pid_a=$(station_pid A) && pid_b=$(station_pid B) || { echo "--- no station program in A or B"; return 1; }
    kill -STOP "$pid_a" "$pid_b"
    if wait_until 5 stopped "$pid_a" && wait_until 5 stopped "$pid_b"; then
        keys A "$key"
        keys B "$key"
        wait_until 5 keys_waiting A "$bytes" && wait_until 5 keys_waiting B "$bytes" ||
            { echo "--- $key did not reach both terminals"; ok=0; }
        sleep 0.1
    else
        echo "--- the station programs did not stop"
        ok=0
    fi
    kill -CONT "$pid_a" "$pid_b"
    [ "$ok" = 1 ]
}

# programs_for_others UID: copies of vantor and korvel that any user may run,
# in $E2E_ROOT/bin, for a side started as another user (the build tree may lie
# where only its owner can enter); sets OTHERS_VANTOR and OTHERS_KORVEL.
# False, with the reason, when user UID still cannot reach them.
programs_for_others() {
    local user=$1
    chmod 711 "$E2E_ROOT" && mkdir -p -m 755 "$E2E_ROOT/bin" &&
        install -m 755 "$VANTOR" "$KORVEL" "$E2E_ROOT/bin/" || return 1
    OTHERS_VANTOR="$E2E_ROOT/bin/vantor"
    OTHERS_KORVEL="$E2E_ROOT/bin/korvel"
    setpriv --reuid="$user" --regid="$user" --clear-groups -- test -x "$OTHERS_VANTOR" -a -x "$OTHERS_KORVEL" ||
        { echo "user $user cannot reach $E2E_ROOT/bin (a directory above it is closed to others)"; return 1; }
}

# A file the sender cannot finish before a test has acted on it, however fast
# transfers get: the largest size the wire carries, all of it data (a sparse
# file's holes would go as their lengths, in no time). It is made once per
# test and each make_long_file PATH is a hard link to it, so it costs the disk
# once; make_long_file PATH copy gives PATH a copy of its own, for a test that
# changes the file.
LONG_FILE_SIZE=2000000000
make_long_file() {
    local made="$E2E_ROOT/long-file"
    if [ ! -e "$made" ]; then
        # Bytes no compression shrinks, made fast: a cipher's stream where there is one.
        if command -v openssl >/dev/null; then
            openssl enc -aes-128-ctr -nosalt -pass pass:korvel -pbkdf2 -in /dev/zero 2>/dev/null |
                head -c "$LONG_FILE_SIZE" > "$made.new"
        else
            head -c "$LONG_FILE_SIZE" /dev/urandom > "$made.new"
        fi
        [ "$(stat -c %s "$made.new")" = "$LONG_FILE_SIZE" ] && mv "$made.new" "$made" || return 1
    fi
    rm -f "$1"
    if [ "${2:-}" = copy ]; then cp "$made" "$1"; else ln "$made" "$1"; fi
}

# freeze_mid_file SENDER RECEIVER: once the receiver shows progress, the
# sender's station is stopped (SIGSTOP), so what the test does next happens
# in the middle of the file; thaw SENDER lets it go on. Sets FROZEN_PID.
freeze_mid_file() {
    wait_for "$2" "Recieving: [0-9]+ Mb left" 20 || return 1
    FROZEN_PID=$(station_pid "$1") || { echo "--- no station program in $1"; return 1; }
    kill -STOP "$FROZEN_PID"
    wait_until 5 stopped "$FROZEN_PID" || { echo "--- $1 did not stop"; return 1; }
}
thaw() { kill -CONT "$FROZEN_PID" 2>/dev/null; }

# tcp_rx_queue PID: the bytes waiting unread in the TCP sockets of a process.
tcp_rx_queue() {
    local inode hex total=0
    for inode in $(ls -l /proc/"$1"/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p'); do
        for hex in $(awk -v i="$inode" '$10 == i { split($5, q, ":"); print q[2] }' /proc/net/tcp /proc/net/tcp6); do
            total=$((total + 16#$hex))
        done
    done
    echo "$total"
}
# rx_queue_full PID: the process's TCP socket holds bytes and takes no more.
rx_queue_full() {
    local before after
    before=$(tcp_rx_queue "$1")
    sleep 0.5
    after=$(tcp_rx_queue "$1")
    [ "$before" -gt 0 ] && [ "$before" = "$after" ]
}

# ended_by_esc WHO OTHER: WHO's station ended by its own Esc and OTHER as by
# the other station's Esc, not as a lost link; both vantors with status 0.
ended_by_esc() {
    wait_for "$2" "^VANTOR-EXIT [0-9]+$" 20 || return 1
    wait_for "$2" "^The run ended: the other station ended it\.$" 1 &&
        wait_for "$2" "^VANTOR-EXIT 0$" 1 &&
        wait_for "$1" "^The run ended: Esc was pressed here\.$" 10 &&
        wait_for "$1" "^VANTOR-EXIT 0$" 5
}

# esc_mid_file WHO SENDER RECEIVER FROM_DIR: SENDER sends FROM_DIR/big (a long
# file); once the receiver shows progress the sender is frozen, WHO presses
# Esc and the sender goes on, so the Esc lands in the middle of the file
# however fast it streams.
esc_mid_file() {
    local who=$1 sender=$2 receiver=$3 from_dir=$4
    select_entry "$sender" "$from_dir" big && keys "$sender" F1 || return 1
    freeze_mid_file "$sender" "$receiver" || return 1
    keys "$who" Escape
    thaw
    ended_by_esc "$who" "$([ "$who" = A ] && echo B || echo A)"
}

# esc_path_full WHO SENDER RECEIVER FROM_DIR: SENDER sends FROM_DIR/big; once
# it is under way the receiver is stopped until its TCP socket takes no more,
# so blocks wait all along the path; WHO presses Esc and the receiver goes on
# at once, with all those blocks still to read (and the sender, when the
# receiver pressed Esc, still sending).
esc_path_full() {
    local who=$1 sender=$2 receiver=$3 from_dir=$4 pid
    select_entry "$sender" "$from_dir" big && keys "$sender" F1 || return 1
    wait_for "$receiver" "Recieving: [0-9]+ Mb left" 20 || return 1
    pid=$(station_pid "$receiver") || { echo "--- no station program in $receiver"; return 1; }
    kill -STOP "$pid"
    wait_until 8 rx_queue_full "$pid" || { kill -CONT "$pid"; echo "--- $receiver's socket did not fill"; return 1; }
    keys "$who" Escape
    kill -CONT "$pid"
    ended_by_esc "$who" "$([ "$who" = A ] && echo B || echo A)"
}

# esc_in_pair PAIR HOW WHO SENDER: a fresh pair started by the function PAIR
# (DIR_A DIR_B), SENDER sending a long file, and Esc on WHO by esc_path_full
# or esc_mid_file (HOW: path_full or mid_file); both stations are closed after.
esc_in_pair() {
    local pair=$1 how=$2 who=$3 sender=$4 receiver de from_dir
    receiver=$([ "$sender" = A ] && echo B || echo A)
    de="$E2E_ROOT/esc-$RANDOM"
    mkdir -p "$de-a" "$de-b"
    from_dir="$de-a"
    [ "$sender" = B ] && from_dir="$de-b"
    make_long_file "$from_dir/big"
    if check "a pair ($pair) where $sender sends a long file" "$pair" "$de-a" "$de-b"; then
        check "Esc on $who ($how, $sender sending) ends the other station as by its Esc" \
            "esc_$how" "$who" "$sender" "$receiver" "$from_dir"
    fi
    end_station A
    end_station B
}

# partial NAME DIR: NAME is still arriving in DIR: only its temporary file is there.
partial() { [ ! -e "$2/$1" ] && ls -A "$2" | grep -q "^\.$1\.korvel-part"; }

check() {
    local what=$1
    shift
    if "$@"; then
        E2E_PASSED=$((E2E_PASSED + 1))
        echo "ok: $what"
    else
        E2E_FAILED=$((E2E_FAILED + 1))
        echo "FAILED: $what"
    fi
}

finish() {
    echo "$E2E_PASSED passed, $E2E_FAILED failed"
    [ "$E2E_FAILED" -eq 0 ]
}
