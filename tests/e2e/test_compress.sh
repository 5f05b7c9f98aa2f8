#!/bin/bash
# Compressed pieces between two real stations: a file of log lines and a file
# of noise go from A to B and arrive byte for byte; A's host counts the
# compressed parts it sent (KORVEL_WINDOW_LOG): some for the logs, none more
# for the noise, which does not shrink. A batch starts compressing, and a
# piece is sent compressed only when it shrinks, so the logs always go partly
# compressed whatever the pace. Then B, and then A, started with
# --seed-messages: the files still arrive, and nothing compressed goes.
source "$(dirname "$0")/lib.sh" "$1" "$2"

export KORVEL_WINDOW_LOG="$E2E_ROOT/window.log"
DIR_A="$E2E_ROOT/a"
DIR_B="$E2E_ROOT/b"
mkdir -p "$DIR_A" "$DIR_B"
# Log lines: a timestamp, a level, a service, numbers that change.
awk 'BEGIN { srand(7); split("INFO DEBUG WARN ERROR", lv, " "); split("auth-gateway billing catalog-api session-store", sv, " ")
    for (i = 0; i < 40000; i++)
        printf "2026-12-28T22:%02d:%02d.%06dZ %-5s [%s] req=%08x status=%d took %d ms\n", i / 3600 % 60, i / 60 % 60,
            int(rand() * 1000000), lv[1 + int(rand() * 4)], sv[1 + int(rand() * 4)], int(rand() * 2147483647),
            200 + 100 * int(rand() * 4), int(rand() * 900) }' > "$DIR_A/app.log"
head -c 2000000 /dev/urandom > "$DIR_A/noise.bin"

# parts_sent: the compressed parts A's host had sent at its last transfer's last block.
parts_sent() { sed -n 's/^station 1: .*, \([0-9]*\) compressed parts sent$/\1/p' "$KORVEL_WINDOW_LOG" | tail -1; }
logged() { [ "$(grep -c '^station 1: ' "$KORVEL_WINDOW_LOG" 2>/dev/null)" -ge "$1" ]; }
more_than() { [ "${1:-0}" -gt "$2" ]; }

# pair A_OPTION B_OPTION: A waits, B joins, each with its option ("" for none).
pair() {
    end_station A
    end_station B
    rm -f "$E2E_ROOT/link.sock"
    start_station A "$DIR_A" --local "$E2E_ROOT/link.sock" ${1:+"$1"}
    wait_for A "Waiting for the other station" 10 >/dev/null || return 1
    start_station B "$DIR_B" --local "$E2E_ROOT/link.sock" ${2:+"$2"}
    wait_for A "Local disk:" 10 >/dev/null && wait_for B "Local disk:" 10 >/dev/null
}

check "the stations start" pair "" ""
check "the logs arrive whole" send A "$DIR_A" "$DIR_B" app.log
check "A's host noted the logs' transfer" wait_until 10 logged 1
after_logs=$(parts_sent)
check "the logs went partly compressed (${after_logs:-no} parts)" more_than "$after_logs" 0
check "the noise arrives whole" send A "$DIR_A" "$DIR_B" noise.bin
check "A's host noted the noise's transfer" wait_until 10 logged 2
check "nothing of the noise went compressed" [ "$(parts_sent)" = "$after_logs" ]

for seed in B A; do
    rm -f "$DIR_B/app.log" "$DIR_B/noise.bin" "$KORVEL_WINDOW_LOG"
    if [ $seed = B ]; then opts=("" --seed-messages); else opts=(--seed-messages ""); fi
    check "the stations start, $seed with --seed-messages" pair "${opts[@]}"
    check "the logs arrive whole, $seed with --seed-messages" send A "$DIR_A" "$DIR_B" app.log
    check "A's host noted the transfer" wait_until 10 logged 1
    check "nothing went compressed, $seed with --seed-messages" [ "$(parts_sent)" = 0 ]
done

keys A Escape
finish
