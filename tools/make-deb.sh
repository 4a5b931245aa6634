#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian package from a copy of the tree (dpkg-buildpackage writes
# beside the tree it builds, which must not be outside this one) and leaves
# the .deb, .changes and .buildinfo in the folder given.
set -eu
out=${1:-deb}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/work"
rm -rf "$work"
mkdir -p "$work/qel"
cd "$root"
# The files of the tree, edits not yet committed included; no build output.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done; true' sh |
        xargs -0 cp --parents -a -t "$work/qel"
else
    tar -c --exclude='./build*' --exclude="./$(basename "$out")" . | tar -x -C "$work/qel"
fi
cd "$work/qel"
dpkg-buildpackage -us -uc -b
cd "$work"
rm -f "$out"/qel_*.deb "$out"/qel_*.changes "$out"/qel_*.buildinfo
mv qel_*.deb qel_*.changes qel_*.buildinfo "$out/"
rm -rf "$work"
ls "$out"/qel_*.deb
