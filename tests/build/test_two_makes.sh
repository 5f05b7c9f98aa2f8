#!/bin/bash
# Two `make run` started at once in a fresh clone, as a user following the
# README does in two terminals: both must build and start vantor (here with
# --version, so nothing waits for a partner). The source tree's tracked files
# are copied to a scratch directory, which is what a clone holds.
# Usage: test_two_makes.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: $SRC is not a git checkout"; exit 77; }
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/korvel-clone.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
CLONE="$SCRATCH/korvel"
mkdir "$CLONE"
git -C "$SRC" ls-files -z | tar -C "$SRC" --null -T - -cf - | tar -C "$CLONE" -xf - || exit 1

# The build stays out of ctest's own environment and away from sanitizer flags.
unset CXXFLAGS LDFLAGS MAKEFLAGS MFLAGS MAKELEVEL
(cd "$CLONE" && make run ARGS=--version JOBS=2 >"$SCRATCH/one.log" 2>&1; echo $? >"$SCRATCH/one.rc") &
(cd "$CLONE" && make run ARGS=--version JOBS=2 >"$SCRATCH/two.log" 2>&1; echo $? >"$SCRATCH/two.rc") &
wait

failed=0
for run in one two; do
    rc=$(cat "$SCRATCH/$run.rc")
    if [ "$rc" -eq 0 ] && grep -qx "vantor 0.1" "$SCRATCH/$run.log"; then
        echo "ok: make run $run built and started vantor"
    else
        echo "FAILED: make run $run ended with status $rc; its output:"
        sed 's/^/    /' "$SCRATCH/$run.log"
        failed=1
    fi
done
exit $failed
