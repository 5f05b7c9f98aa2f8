#!/bin/bash
# How much an idle station costs, and how quickly a key shows. Two stations
# are linked through vantor in tmux and left alone; the CPU time each korvel
# used (from /proc/PID/schedstat, or /proc/PID/stat) and its wakeups (context
# switches) over the idle time are reported. Then bench/key_echo.py measures
# how soon a key that moves the highlight is drawn: pressed one at a time, and
# as a held-down key repeats (20 ms apart).
#
#   bench/idle_cpu.sh [VANTOR KORVEL [IDLE_SECONDS [KEY_PRESSES]]]
#
# Use a release build for meaningful numbers (default: build/vantor and
# build/korvel beside this directory).
here=$(cd "$(dirname "$0")/.." && pwd)
vantor=${1:-$here/build/vantor}
korvel=${2:-$here/build/korvel}
idle=${3:-5}
presses=${4:-40}
source "$here/tests/e2e/lib.sh" "$vantor" "$korvel"

declare -A cpu0 wake0 pids
start_pair >/dev/null || { echo "the stations did not start"; exit 1; }

# korvel_pid NAME: the station program under the pane's vantor.
korvel_pid() {
    local shell_pid vantor_pid
    shell_pid=$(pane_info "$1" '#{pane_pid}')
    vantor_pid=$(ps -o pid= --ppid "$shell_pid" | head -1 | tr -d ' ')
    ps -o pid= --ppid "$vantor_pid" | head -1 | tr -d ' '
}
# cpu_ns PID: time on the CPU in nanoseconds: exact from schedstat where
# the kernel keeps it, else user + system clock ticks from stat.
cpu_ns() {
    if [ -r "/proc/$1/schedstat" ]; then
        awk '{ print $1 }' "/proc/$1/schedstat"
    else
        sed 's/.*) //' "/proc/$1/stat" | awk -v tick="$(getconf CLK_TCK)" '{ print ($12 + $13) * 1e9 / tick }'
    fi
}
switches() { awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$1/status"; }

sleep 0.5  # let the first draw settle
for s in A B; do
    pid=$(korvel_pid $s)
    cpu0[$s]=$(cpu_ns "$pid")
    wake0[$s]=$(switches "$pid")
    pids[$s]=$pid
done
sleep "$idle"
for s in A B; do
    pid=${pids[$s]}
    awk -v s=$s -v idle="$idle" -v c0="${cpu0[$s]}" -v c1="$(cpu_ns "$pid")" \
        -v w0="${wake0[$s]}" -v w1="$(switches "$pid")" 'BEGIN {
        ms = (c1 - c0) / 1e6
        printf "station %s idle %ss: CPU %.1f ms (%.3f%% of one core), %d wakeups (%.0f/s, %.1f us each)\n",
               s, idle, ms, ms / (idle * 10), w1 - w0, (w1 - w0) / idle, (w1 > w0 ? ms * 1000 / (w1 - w0) : 0) }'
done
keys A Escape
wait_for B "VANTOR-EXIT" 5 >/dev/null

# The key echo is measured on bare pseudo-terminals: through tmux, starting
# send-keys and capture-pane costs more than the echo itself.
if command -v python3 >/dev/null; then
    python3 "$here/bench/key_echo.py" "$vantor" "$korvel" "$presses"
    python3 "$here/bench/key_echo.py" "$vantor" "$korvel" "$presses" 20
else
    echo "key echo: not measured (needs python3)"
fi
