#!/bin/sh
# Creates a working config from the example with fresh random passwords.
set -eu
target=${1:-qel.cfg}
here=$(dirname "$0")
random_password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
client=$(random_password)
supervisor=$(random_password)
umask 077
sed -e "s/^#D \(.*\)CLIENT_PASSWORD\$/D \1$client/" -e "s/^#S SUPERVISOR_PASSWORD\$/S $supervisor/" \
    "$here/../qel.cfg.example" > "$target"
chmod 600 "$target"
if ! grep -q '^D ' "$target" || ! grep -q '^S ' "$target"; then
    rm -f "$target"
    echo "make-config.sh: the example lacks its #D and #S placeholder lines" >&2
    exit 1
fi
port=$(awk '$1 == "D" { print $2; exit }' "$target")
cat <<EOT
Created $target (mode 0600) with new random passwords.
  Client and supervisor passwords: the D and S lines of $target
Connect an IRC client to this machine, port $port, with the client password as
the server password, or type:  /quote PASS <client password>
Then link to a real server:    /quote CONN irc.example.net 6667
EOT
