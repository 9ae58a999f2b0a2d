#!/usr/bin/env bash
# SMTP server for the tests (scripts/smtp-test-server.py on python3-aiosmtpd):
# plain, implicit TLS and STARTTLS listeners on loopback ports of their own,
# AUTH LOGIN/PLAIN with one test login, certificates from a private test CA
# made here with openssl. Received messages land in $DIR/smtp/mail.
#
# Called by scripts/test-services with start|stop|env; DIR and ROOT come from it.
# Ports: PACS_TEST_SMTP_PORT (12525), PACS_TEST_SMTPS_PORT (12465),
# PACS_TEST_SMTP_STARTTLS_PORT (12587).
set -euo pipefail

DIR="${DIR:-/tmp/pacs-test-services}"
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
HERE="$DIR/smtp"
PLAIN_PORT="${PACS_TEST_SMTP_PORT:-12525}"
TLS_PORT="${PACS_TEST_SMTPS_PORT:-12465}"
STARTTLS_PORT="${PACS_TEST_SMTP_STARTTLS_PORT:-12587}"
SMTP_USER="pacs_mailer@example.test"
SMTP_PASSWORD="smtp_test_pw"
PID_FILE="$HERE/server.pid"

# shellcheck source=../service-ports.sh
. "$ROOT/scripts/service-ports.sh"

log() { echo "test-services: $*"; }

make_certificates() {
  [ -f "$HERE/server.crt" ] && [ -f "$HERE/ca.crt" ] && return 0
  mkdir -p "$HERE"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=PACS Test Mail CA" \
    -keyout "$HERE/ca.key" -out "$HERE/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$HERE/server.key" -out "$HERE/server.csr" 2>/dev/null
  cat > "$HERE/server.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
  openssl x509 -req -in "$HERE/server.csr" -CA "$HERE/ca.crt" -CAkey "$HERE/ca.key" \
    -CAcreateserial -days 3650 -extfile "$HERE/server.ext" -out "$HERE/server.crt" 2>/dev/null
  rm -f "$HERE/server.csr" "$HERE/server.ext"
}

is_running() {
  [ -f "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null
}


start() {
  make_certificates
  mkdir -p "$HERE/mail"
  if ! is_running; then
    setsid /usr/bin/python3 "$ROOT/scripts/smtp-test-server.py" --host 127.0.0.1 \
      --plain-port "$PLAIN_PORT" --tls-port "$TLS_PORT" --starttls-port "$STARTTLS_PORT" \
      --cert "$HERE/server.crt" --key "$HERE/server.key" \
      --user "$SMTP_USER" --password "$SMTP_PASSWORD" --mail-dir "$HERE/mail" \
      </dev/null >"$HERE/server.log" 2>&1 &
    echo $! > "$PID_FILE"
  fi
  for _ in $(seq 1 100); do
    port_open "$PLAIN_PORT" && port_open "$TLS_PORT" && port_open "$STARTTLS_PORT" && break
    is_running || break
    sleep 0.1
  done
  if ! port_open "$PLAIN_PORT" || ! port_open "$TLS_PORT" || ! port_open "$STARTTLS_PORT"; then
    echo "test-services: SMTP test server did not start, see $HERE/server.log" >&2
    exit 1
  fi
  log "SMTP on 127.0.0.1:$PLAIN_PORT (plain), $TLS_PORT (TLS), $STARTTLS_PORT (STARTTLS)"
}

ports() {
  echo "SMTP PACS_TEST_SMTP_PORT $PLAIN_PORT"
  echo "SMTP-TLS PACS_TEST_SMTPS_PORT $TLS_PORT"
  echo "SMTP-STARTTLS PACS_TEST_SMTP_STARTTLS_PORT $STARTTLS_PORT"
}

check() {
  is_running || ports | require_ports
}

stop() {
  if is_running; then
    kill "$(cat "$PID_FILE")" 2>/dev/null || true
    for _ in $(seq 1 50); do is_running || break; sleep 0.1; done
  fi
  rm -f "$PID_FILE"
}

env_lines() {
  cat <<ENV
export PACS_TEST_SMTP_HOST=127.0.0.1
export PACS_TEST_SMTP_PORT=$PLAIN_PORT
export PACS_TEST_SMTPS_PORT=$TLS_PORT
export PACS_TEST_SMTP_STARTTLS_PORT=$STARTTLS_PORT
export PACS_TEST_SMTP_USER=$SMTP_USER
export PACS_TEST_SMTP_PASSWORD=$SMTP_PASSWORD
export PACS_TEST_SMTP_CA=$HERE/ca.crt
export PACS_TEST_SMTP_MAIL_DIR=$HERE/mail
ENV
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) env_lines ;;
  check) check ;;
  ports) ports ;;
  *) echo "usage: $0 start|stop|env|check|ports" >&2; exit 2 ;;
esac
