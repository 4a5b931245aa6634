#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a QEL config from the example with fresh random passwords, stored as hashes.
set -eu
me=$(basename "$0")

usage() {
    cat <<EOT
Usage: $me [--force] [file]
Writes a QEL config file (default qel.cfg) from the example config, with a new
random client password and supervisor password. The file holds their yescrypt
hashes; the passwords themselves are shown once, on the terminal only.
  --force  replace an existing file
  --help   print this text
EOT
}

force=no
target=
for argument in "$@"; do
    case $argument in
    --help | -h) usage; exit 0 ;;
    --force) force=yes ;;
    -*) echo "$me: unknown option $argument (see --help)" >&2; exit 2 ;;
    *)
        [ -z "$target" ] || { echo "$me: one file only (see --help)" >&2; exit 2; }
        target=$argument
        ;;
    esac
done
target=${target:-qel.cfg}

if [ "$force" = no ] && { [ -e "$target" ] || [ -L "$target" ]; }; then
    echo "$me: $target exists, left as it is (--force replaces it)" >&2
    exit 1
fi
# From the source tree, or installed as PREFIX/bin/qel-make-config.
here=$(dirname "$0")
example=
for candidate in "$here/../qel.cfg.example" "$here/../share/doc/qel/qel.cfg.example"; do
    if [ -f "$candidate" ]; then example=$candidate; break; fi
done
[ -n "$example" ] || { echo "$me: the example config qel.cfg.example is missing" >&2; exit 1; }
command -v mkpasswd >/dev/null || { echo "$me: needs mkpasswd (Debian package whois)" >&2; exit 1; }
# The passwords go to the terminal alone, never into a log of standard output.
# Without one the file is still made, so that the proxy can start, but nobody
# learns its passwords until it is made again from a terminal.
terminal=yes
(: >/dev/tty) 2>/dev/null || terminal=no

random_password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
# Cost 2: one check takes a few milliseconds inside the proxy's single loop.
hash_of() { printf '%s\n' "$1" | mkpasswd --method=yescrypt --rounds=2 --stdin; }
client=$(random_password)
supervisor=$(random_password)
client_hash=$(hash_of "$client")
supervisor_hash=$(hash_of "$supervisor")

umask 077
temporary=$(mktemp "$target.XXXXXX")
trap 'rm -f "$temporary"' EXIT
# Hashes hold only . / $ letters and digits, none of them special here.
sed -e "s|^#D \(.*\)CLIENT_PASSWORD\$|D \1$client_hash|" \
    -e "s|^#S SUPERVISOR_PASSWORD\$|S $supervisor_hash|" "$example" >"$temporary"
if ! grep -q '^D ' "$temporary" || ! grep -q '^S ' "$temporary"; then
    echo "$me: the example lacks its #D and #S placeholder lines" >&2
    exit 1
fi
if [ "$force" = yes ]; then
    mv -f "$temporary" "$target"
elif ! ln "$temporary" "$target" 2>/dev/null; then
    echo "$me: $target exists, left as it is (--force replaces it)" >&2
    exit 1
fi
rm -f "$temporary"
trap - EXIT

port=$(awk '$1 == "D" { print $2; exit }' "$target")
if [ "$terminal" = yes ]; then
    cat >/dev/tty <<EOT
New passwords for $target, shown this once (the file holds only their hashes):
  client password (PASS):     $client
  supervisor password (MAIN): $supervisor
EOT
    shown="The passwords were shown above on the terminal, only this once: note them."
else
    echo "$me: no terminal to show the new passwords on: they were not shown" >&2
    shown="No terminal: nobody saw the passwords. From a terminal, run $me --force $target for new ones."
fi
cat <<EOT
Created $target (mode 0600) with new random passwords, stored as hashes.
  $shown
Connect an IRC client to this machine, port $port, with the client password as
the server password, or type:  /quote PASS <client password>
Then link to a real server:    /quote CONN irc.example.net 6667
EOT
