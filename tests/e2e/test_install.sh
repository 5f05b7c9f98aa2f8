#!/bin/bash
# The installed tree, end to end: the install rules stage vantor, the station
# program and the manual pages under DESTDIR; from that tree alone (no
# --program, and a prefix that does not exist on this machine) vantor tells
# its version, two stations link through the local join and copy a file, and
# `man vantor` renders without warnings; a missing station program is named
# with the places looked at; the uninstall leaves nothing behind.
source "$(dirname "$0")/lib.sh" "$1" "$2"

BUILD_DIR=$(dirname "$VANTOR")
UNINSTALL="$(cd "$(dirname "$0")/../.." && pwd)/scripts/uninstall.sh"
PREFIX="/opt/korvel-e2e-$$"
STAGE="$E2E_ROOT/stage"
TREE="$STAGE$PREFIX"

installed() {
    DESTDIR="$STAGE" cmake --install "$BUILD_DIR" --prefix "$PREFIX" >"$E2E_ROOT/install.log" 2>&1 || {
        cat "$E2E_ROOT/install.log"
        return 1
    }
}
check "the install rules stage the tree under DESTDIR" installed
check "vantor is in bin/" test -x "$TREE/bin/vantor"
check "the station program is in libexec/korvel/" test -x "$TREE/libexec/korvel/korvel"
check "nothing but vantor is in bin/" test "$(ls "$TREE/bin")" = vantor
check "both manual pages are in share/man/man1/" \
    test -f "$TREE/share/man/man1/vantor.1" -a -f "$TREE/share/man/man1/korvel.1"

check "the installed vantor tells its version" bash -c "$(printf '%q' "$TREE/bin/vantor") --version | grep -qx 'vantor 0.1'"

# Stations from the installed tree: vantor by its PATH, the station program found by vantor.
start_station() {
    local name=$1 dir=$2
    shift 2
    local args=""
    for a in "$@"; do args+=" $(printf '%q' "$a")"; done
    local cmd="cd $(printf '%q' "$dir") && PATH=$(printf '%q' "$TREE/bin"):\$PATH vantor$args; echo VANTOR-EXIT \$?; exec sleep 3600"
    tm new-session -d -s "$name" -x 80 -y 25 "bash -c $(printf '%q' "$cmd")"
}
mkdir -p "$E2E_ROOT/a"
head -c 123457 /dev/urandom >"$E2E_ROOT/a/sample.bin"
check "two installed stations link through the local join" start_pair
check "a file goes from one installed station to the other" send A "$DIR_A" "$DIR_B" sample.bin
keys B Escape
check "Esc ends both" wait_for A "^VANTOR-EXIT 0$" 5
end_station A
end_station B

renders_clean() {
    local out
    out=$(MANPATH="$TREE/share/man" LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 "$1" 2>&1 >"$E2E_ROOT/$1.txt")
    [ -z "$out" ] || { echo "$out"; return 1; }
    grep -q "^NAME" "$E2E_ROOT/$1.txt"
}
check "man vantor renders from the installed tree without warnings" renders_clean vantor
check "man korvel renders from the installed tree without warnings" renders_clean korvel

# Without its station program vantor names where it looked, before any wait.
mv "$TREE/libexec/korvel/korvel" "$E2E_ROOT/korvel.away"
out=$("$TREE/bin/vantor" --local "$E2E_ROOT/none.sock" 2>&1 </dev/null)
rc=$?
mv "$E2E_ROOT/korvel.away" "$TREE/libexec/korvel/korvel"
check "a missing station program ends vantor with status 1" test "$rc" -eq 1
check "and names both places it looked" \
    grep -qF "looked for $TREE/bin/korvel" <<<"$out"
check "the installed place among them" grep -qF "$TREE/libexec/korvel/korvel" <<<"$out"
check "all in one line" test "$(wc -l <<<"$out")" -eq 1

uninstalled() { DESTDIR="$STAGE" bash "$UNINSTALL" "$BUILD_DIR/install_manifest.txt" >"$E2E_ROOT/uninstall.log"; }
check "the uninstall runs" uninstalled
check "no file is left behind" test -z "$(find "$STAGE" ! -type d)"
check "the station program's directory is gone" test ! -e "$TREE/libexec/korvel"

finish
