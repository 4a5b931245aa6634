#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the TLS workloads' throwaway certificates in <dir>: an EC test CA (ca.pem)
# and a server certificate for 127.0.0.1 signed by it (server.pem, server.key, and
# server-full.pem holding both, as haproxy reads them). Valid for two days.
# usage: bench/make-test-certs.sh <dir>
set -eu
dir=$1
umask 077
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
# Each step is bounded, so that a stuck openssl cannot hold up the run.
run() { timeout 20 openssl "$@" 2>>openssl.log; }
run genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
run req -x509 -new -key ca.key -sha256 -days 2 -subj "/CN=QEL bench test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out ca.pem
run genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key
# The name is also the common name: haproxy checks a server's name against the
# DNS names and the common name only, not against IP addresses.
run req -new -key server.key -subj "/CN=127.0.0.1" -out server.csr
cat >server.ext <<'EOF'
subjectAltName=IP:127.0.0.1
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
EOF
run x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile server.ext -out server.pem
cat server.pem server.key >server-full.pem
chmod 0644 ca.pem server.pem
