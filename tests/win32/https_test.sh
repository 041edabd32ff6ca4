#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# https through WinINet under Wine against the Linux build's horvane-timed on 127.0.0.1:
# throw-away keys and certificates made here with openssl, the service started on them,
# and tests/win32/https_against_timed.cpp run against it. Run by test-windows.sh in its
# Wine session, without the capability to set the clock.
#   tests/win32/https_test.sh WINDOWS-BUILD LINUX-BUILD [gtest options...]
set -euo pipefail
build=$(realpath "$1")
timed=$(realpath "$2")/horvane-timed
. "$(dirname "$(realpath "$0")")/test_processes.sh" "https test"

# service.key in self.pem (self-signed for 127.0.0.1) and expired.pem (its validity over
# a day ago); other.key only for its pin. The pin as docs/packaging.md computes it.
(
  cd "$work"
  ec="-algorithm ec -pkeyopt ec_paramgen_curve:P-256"
  openssl genpkey $ec -out service.key
  openssl genpkey $ec -out other.key
  printf 'subjectAltName=IP:127.0.0.1\n' >ip.ext
  openssl req -x509 -new -key service.key -subj /CN=service -days 2 \
    -addext subjectAltName=IP:127.0.0.1 -out self.pem
  openssl req -new -key service.key -subj /CN=service |
    openssl x509 -req -key service.key -days -1 -extfile ip.ext -out expired.pem
  openssl req -x509 -new -key other.key -subj /CN=other -days 2 -out other.pem
  pin() { openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64; }
  echo "sha256//$(pin self.pem)" >service.pin
  echo "sha256//$(pin other.pem)" >other.pin
) >"$work/openssl.log" 2>&1 || fail "openssl could not make the keys: $(cat "$work/openssl.log")"

# One service on each certificate; the first one's plain port as well.
serve() {
  "$timed" --address 127.0.0.1 --port 0 --tls-port 0 --tls-certificate "$work/$1.pem" \
    --tls-key "$work/service.key" 2>"$work/$1.log" &
  pids+=($!)
}
serve self
serve expired
for _ in $(seq 200); do
  grep -q serving "$work/self.log" && grep -q serving "$work/expired.log" && break
  sleep 0.05
done
port_of() { sed -n "s|.*$1://127\.0\.0\.1:\([0-9]*\)/.*|\1|p" "$work/$2.log" | head -n 1; }
HORVANE_TLS_PORT=$(port_of https self)
HORVANE_PLAIN_PORT=$(port_of http self)
HORVANE_EXPIRED_TLS_PORT=$(port_of https expired)
[ -n "$HORVANE_TLS_PORT" ] && [ -n "$HORVANE_PLAIN_PORT" ] && [ -n "$HORVANE_EXPIRED_TLS_PORT" ] ||
  fail "the services did not start: $(cat "$work"/*.log)"
HORVANE_PIN=$(cat "$work/service.pin")
HORVANE_OTHER_PIN=$(cat "$work/other.pin")
export HORVANE_TLS_PORT HORVANE_PLAIN_PORT HORVANE_EXPIRED_TLS_PORT HORVANE_PIN HORVANE_OTHER_PIN

shift 2
wine "$build/tests/win32/https_against_timed.exe" "$@" | tr -d '\r'
