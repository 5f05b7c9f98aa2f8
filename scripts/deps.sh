#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# `deps.sh bench` also installs what make bench compares against: a private
# ssh server and its client for the copy by scp.
set -eu
packages="cmake g++ make pkg-config libncurses-dev libsodium-dev libssl-dev libxxhash-dev libgtest-dev tmux python3 man-db magic-wormhole-transit-relay xkcdpass"
[ "${1:-}" = bench ] && packages="$packages openssh-server openssh-client"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "Missing packages:$missing. Install them as root: apt-get install$missing" >&2
    exit 1
fi
echo "Installing:$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing </dev/null
