#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a QEL config from the example with fresh random passwords, stored as
# hashes, or gives one password of an existing config a fresh one.
set -eu
me=$(basename "$0")
SYSTEM_CONFIG=/etc/qel/qel.cfg

usage() {
    cat <<EOT
Usage: $me [--force] [file]
       $me --system [--force]
       $me --password client|supervisor [file]
       $me --certificate <name> [directory]
Writes a QEL config file (default qel.cfg) from the example config, with a new
random client password and supervisor password. The file holds their yescrypt
hashes; the passwords themselves are shown once, on the terminal only.
  --force     replace an existing file
  --system    write $SYSTEM_CONFIG (root:qel, mode 0640) for the service,
              with the log in /var/log/qel and the pid file in /run/qel
  --password  give the client or the supervisor password of an existing file
              (with --system: $SYSTEM_CONFIG) a new random one, and change
              nothing else in the file
  --certificate  make a self-signed ECDSA P-256 certificate for the host name
              or address, qel-tls.pem and qel-tls.key in the directory (default
              the current one; with --system /etc/qel), for a T line. P-256 signs
              about 20 times faster than RSA-2048: the proxy signs once per TLS
              handshake, in its one loop, so a burst of handshakes costs the
              linked users far less
  --help      print this text
EOT
}

refuse() {
    echo "$me: $1" >&2
    exit "${2:-2}"
}

force=no
system=no
which=
target=
certificate=
while [ $# -gt 0 ]; do
    case $1 in
    --help | -h) usage; exit 0 ;;
    --force) force=yes ;;
    --system) system=yes ;;
    --password)
        [ $# -ge 2 ] || refuse "--password needs client or supervisor (see --help)"
        case $2 in
        client | supervisor) which=$2 ;;
        *) refuse "--password needs client or supervisor, not $2 (see --help)" ;;
        esac
        shift
        ;;
    --certificate)
        [ $# -ge 2 ] && [ -n "$2" ] || refuse "--certificate needs a host name or address (see --help)"
        certificate=$2
        shift
        ;;
    -*) refuse "unknown option $1 (see --help)" ;;
    *)
        [ -z "$target" ] || refuse "one file only (see --help)"
        target=$1
        ;;
    esac
    shift
done
if [ -n "$certificate" ]; then
    [ -z "$which" ] || refuse "--certificate does not go with --password (see --help)"
    directory=${target:-.}
    [ "$system" = no ] || directory=$(dirname "$SYSTEM_CONFIG")
    [ -d "$directory" ] || refuse "$directory is not a directory" 1
    command -v openssl >/dev/null || refuse "--certificate needs the openssl program" 1
    case $certificate in
    *[!0-9A-Za-z.:-]*) refuse "--certificate takes a host name or address, not $certificate" ;;
    *:*) kind=IP ;;
    *[!0-9.]*) kind=DNS ;;
    *) kind=IP ;;
    esac
    directory=$(cd "$directory" && pwd)
    cert=$directory/qel-tls.pem
    key=$directory/qel-tls.key
    if [ "$force" = no ]; then
        for file in "$cert" "$key"; do
            if [ -e "$file" ] || [ -L "$file" ]; then refuse "$file exists, left as it is (--force replaces it)" 1; fi
        done
    fi
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -nodes -days 825 \
        -subj "/CN=$certificate" -addext "subjectAltName=$kind:$certificate" \
        -keyout "$key.new" -out "$cert.new" 2>/dev/null || {
        rm -f "$key.new" "$cert.new"
        refuse "openssl could not make the certificate" 1
    }
    if [ "$system" = yes ] && getent group qel >/dev/null; then
        chgrp qel "$key.new" "$cert.new"
        chmod 0640 "$key.new" "$cert.new"
    else
        chmod 0644 "$cert.new"
    fi
    mv -f "$key.new" "$key"
    mv -f "$cert.new" "$cert"
    cat <<EOT
Created $cert and $key: a self-signed ECDSA P-256 certificate for $certificate.
Add this line to the config (with a port of your choice), then reload:
T 6697 $cert $key
Clients must trust this certificate (or pin its fingerprint), as it is self-signed:
$(openssl x509 -in "$cert" -noout -fingerprint -sha256)
EOT
    exit 0
fi
if [ "$system" = yes ]; then
    [ -z "$target" ] || refuse "--system takes no file: it writes $SYSTEM_CONFIG (see --help)"
    target=$SYSTEM_CONFIG
fi
target=${target:-qel.cfg}

here=$(dirname "$0")
# The program hashes the passwords: beside this script once installed, or the
# build of a source tree, or on PATH; QEL_PROGRAM names another.
qel=${QEL_PROGRAM:-}
if [ -z "$qel" ]; then
    for candidate in "$here/qel" "$here/../build/qel" "$(command -v qel || true)"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then qel=$candidate; break; fi
    done
fi
[ -n "$qel" ] || refuse "needs the qel program, beside it or on PATH (or set QEL_PROGRAM)" 1

# The passwords go to the terminal alone, never into a log of standard output.
terminal=yes
(: >/dev/tty) 2>/dev/null || terminal=no

random_password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
hash_of() { printf '%s\n' "$1" | "$qel" --hash-password; }

# --password: one hash replaced in place. The reader takes the last D or S line, so
# that one is changed: its fourth value (D: port, user limit, password) or second (S).
if [ -n "$which" ]; then
    [ "$force" = no ] || refuse "--force does not go with --password (see --help)"
    [ -f "$target" ] || refuse "$target not found" 1
    # A new password nobody saw would lock everyone out.
    [ "$terminal" = yes ] || refuse "no terminal to show the new password on: $target is unchanged" 1
    if [ "$which" = client ]; then key=D index=4; else key=S index=2; fi
    password=$(random_password)
    hash=$(hash_of "$password")
    umask 077
    temporary=$(mktemp "$(dirname "$target")/.qel-cfg.XXXXXX")
    trap 'rm -f "$temporary"' EXIT
    status=0
    LC_ALL=C awk -v key="$key" -v index_wanted="$index" -v hash="$hash" '
        # Sets start and span to the place of token k of line, split as the proxy
        # splits a config line; false when the line has fewer tokens (count of them).
        function find_token(line, k,    i, c, inside) {
            count = 0
            inside = 0
            for (i = 1; i <= length(line); i++) {
                c = substr(line, i, 1)
                if (index(": ,\r", c) > 0) {
                    if (inside && count == k) { span = i - start; return 1 }
                    inside = 0
                } else if (!inside) {
                    inside = 1
                    count++
                    if (count == k) start = i
                }
            }
            if (inside && count == k) { span = length(line) + 1 - start; return 1 }
            return 0
        }
        function is_key_line(line) {
            return find_token(line, 1) && toupper(substr(line, start, 1)) == key
        }
        FNR == NR { if (is_key_line($0)) last = FNR; next }
        FNR == last {
            if (find_token($0, index_wanted)) {
                $0 = substr($0, 1, start - 1) hash substr($0, start + span)
            } else if (key == "D" && count == 3 && find_token($0, 3)) {
                # No client password yet: one is added after the user limit.
                $0 = substr($0, 1, start + span - 1) " " hash substr($0, start + span)
            } else {
                exit 3
            }
            changed = 1
        }
        { print }
        END { if (!changed) exit 3 }
    ' "$target" "$target" >"$temporary" || status=$?
    if [ "$status" -ne 0 ]; then
        [ "$status" -eq 3 ] || exit "$status"
        if [ "$key" = D ]; then refuse "$target has no D line with a port and a user limit: unchanged" 1; fi
        refuse "$target has no S line: unchanged" 1
    fi
    # awk ends every line it prints; a file whose last line had no line feed keeps it so.
    if [ "$(tail -c 1 "$target" | od -An -tx1 | tr -d ' \n')" != 0a ]; then
        truncate -s -1 "$temporary"
    fi
    chmod --reference="$target" "$temporary"
    chown --reference="$target" "$temporary" 2>/dev/null || true
    mv -f "$temporary" "$target"
    trap - EXIT
    if [ "$which" = client ]; then label="client password (PASS):    "; else label="supervisor password (MAIN):"; fi
    cat >/dev/tty <<EOT
New $which password for $target, shown this once (the file holds only its hash):
  $label $password
EOT
    cat <<EOT
Changed the $which password of $target; every other line is as it was.
  The password was shown above on the terminal, only this once: note it.
The running proxy takes it at a reload: systemctl reload qel, or kill -HUP <pid>.
EOT
    exit 0
fi

if [ "$force" = no ] && { [ -e "$target" ] || [ -L "$target" ]; }; then
    refuse "$target exists, left as it is (--force replaces it)" 1
fi
if [ "$system" = yes ]; then
    [ "$(id -u)" -eq 0 ] || refuse "--system needs root" 1
    getent group qel >/dev/null || refuse "--system needs the group qel (the Debian package makes it)" 1
fi
# From the source tree, or installed as PREFIX/bin/qel-make-config.
example=
for candidate in "$here/../qel.cfg.example" "$here/../share/qel/qel.cfg.example"; do
    if [ -f "$candidate" ]; then example=$candidate; break; fi
done
[ -n "$example" ] || refuse "the example config qel.cfg.example is missing" 1
# Without a terminal the file is still made, so that the proxy can start, but
# nobody learns its passwords until it is made again from a terminal.

client=$(random_password)
supervisor=$(random_password)
client_hash=$(hash_of "$client")
supervisor_hash=$(hash_of "$supervisor")

umask 077
[ "$system" = no ] || install -d -m 0755 "$(dirname "$target")"
temporary=$(mktemp "$target.XXXXXX")
trap 'rm -f "$temporary"' EXIT
# Hashes hold only . / $ letters and digits, none of them special here.
sed -e "s|^#D \(.*\)CLIENT_PASSWORD\$|D \1$client_hash|" \
    -e "s|^#S SUPERVISOR_PASSWORD\$|S $supervisor_hash|" "$example" >"$temporary"
if [ "$system" = yes ]; then
    sed -i -e 's|^P pid\.qel$|P /run/qel/qel.pid|' -e 's|^L qel\.log$|L /var/log/qel/qel.log|' "$temporary"
fi
if ! grep -q '^D ' "$temporary" || ! grep -q '^S ' "$temporary"; then
    refuse "the example lacks its #D and #S placeholder lines" 1
fi
mode="mode 0600"
if [ "$system" = yes ]; then
    grep -q '^L /var/log/qel/qel.log$' "$temporary" && grep -q '^P /run/qel/qel.pid$' "$temporary" ||
        refuse "the example lacks its P and L lines" 1
    chgrp qel "$temporary"
    chmod 0640 "$temporary"
    mode="root:qel, mode 0640"
fi
if [ "$force" = yes ]; then
    mv -f "$temporary" "$target"
elif ! ln "$temporary" "$target" 2>/dev/null; then
    refuse "$target exists, left as it is (--force replaces it)" 1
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
    again="--force $target"
    [ "$system" = no ] || again="--system --force"
    shown="No terminal: nobody saw the passwords. From a terminal, run $me $again for new ones."
fi
cat <<EOT
Created $target ($mode) with new random passwords, stored as hashes.
  $shown
Connect an IRC client to this machine, port $port, with the client password as
the server password, or type:  /quote PASS <client password>
Then link to a real server:    /quote CONN irc.example.net 6667
EOT
if [ "$system" = yes ]; then
    echo "Start the service: systemctl start qel (it waited for this file)."
fi
