#!/usr/bin/env bash
# Orthanc with its DICOMweb and PostgreSQL index plugins, the reference of
# bench/wado, qido and find (C-FIND from any calling AE title): HTTP and
# DICOM on loopback ports of its own, files in $DIR/orthanc/storage, the
# index in the database PACS_ORTHANC_PG_DATABASE on the PostgreSQL server
# PACS_ORTHANC_PG_HOST:PACS_ORTHANC_PG_PORT (the bench's private server).
# Started only when PACS_TEST_ORTHANC=1: the tests need none.
#
# Called with start|stop|env; DIR and ROOT as for every hook.
# Ports: PACS_TEST_ORTHANC_HTTP_PORT (18042), PACS_TEST_ORTHANC_DICOM_PORT (14242).
set -euo pipefail

DIR="${DIR:-/tmp/pacs-test-services}"
HERE="$DIR/orthanc"
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
HTTP_PORT="${PACS_TEST_ORTHANC_HTTP_PORT:-18042}"
DICOM_PORT="${PACS_TEST_ORTHANC_DICOM_PORT:-14242}"
PID_FILE="$HERE/orthanc.pid"

# shellcheck source=../service-ports.sh
. "$ROOT/scripts/service-ports.sh"

log() { echo "test-services: $*"; }
is_running() { [ -f "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null; }

start() {
  [ "${PACS_TEST_ORTHANC:-0}" = "1" ] || return 0
  command -v Orthanc >/dev/null || { echo "test-services: Orthanc is not installed (scripts/install-deps)" >&2; exit 1; }
  mkdir -p "$HERE/storage"
  cat > "$HERE/orthanc.json" <<JSON
{
  "Name": "PACS_BENCH_REFERENCE",
  "StorageDirectory": "$HERE/storage",
  "IndexDirectory": "$HERE/storage",
  "HttpPort": $HTTP_PORT,
  "DicomPort": $DICOM_PORT,
  "DicomAet": "ORTHANC",
  "RemoteAccessAllowed": false,
  "AuthenticationEnabled": false,
  "DicomCheckCalledAet": false,
  "DicomAlwaysAllowFind": true,
  "StorageCompression": false,
  "Plugins": [ "/usr/share/orthanc/plugins/libOrthancDicomWeb.so",
               "/usr/share/orthanc/plugins/libOrthancPostgreSQLIndex.so" ],
  "DicomWeb": { "Enable": true, "Root": "/dicom-web/" },
  "PostgreSQL": {
    "EnableIndex": true,
    "EnableStorage": false,
    "Host": "${PACS_ORTHANC_PG_HOST:-127.0.0.1}",
    "Port": ${PACS_ORTHANC_PG_PORT:-${PACS_TEST_PG_PORT:-15432}},
    "Database": "${PACS_ORTHANC_PG_DATABASE:-orthanc}",
    "Username": "${PACS_ORTHANC_PG_USER:-postgres}",
    "Password": "${PACS_ORTHANC_PG_PASSWORD:-postgres}",
    "Lock": false
  }
}
JSON
  if ! is_running; then
    setsid Orthanc "$HERE/orthanc.json" </dev/null >"$HERE/orthanc.log" 2>&1 &
    echo $! > "$PID_FILE"
  fi
  for _ in $(seq 1 300); do
    port_open "$HTTP_PORT" && port_open "$DICOM_PORT" && break
    is_running || break
    sleep 0.1
  done
  if ! port_open "$HTTP_PORT" || ! port_open "$DICOM_PORT"; then
    echo "test-services: Orthanc did not start, see $HERE/orthanc.log" >&2
    exit 1
  fi
  log "Orthanc on 127.0.0.1:$HTTP_PORT (HTTP), $DICOM_PORT (DICOM)"
}

ports() {
  echo "Orthanc-HTTP PACS_TEST_ORTHANC_HTTP_PORT $HTTP_PORT"
  echo "Orthanc-DICOM PACS_TEST_ORTHANC_DICOM_PORT $DICOM_PORT"
}

check() {
  [ "${PACS_TEST_ORTHANC:-0}" = "1" ] || return 0
  is_running || ports | require_ports
}

stop() {
  if is_running; then
    kill "$(cat "$PID_FILE")" 2>/dev/null || true
    for _ in $(seq 1 100); do is_running || break; sleep 0.1; done
  fi
  rm -f "$PID_FILE"
}

env_lines() {
  [ "${PACS_TEST_ORTHANC:-0}" = "1" ] || return 0
  cat <<ENV
export PACS_TEST_ORTHANC_HTTP_PORT=$HTTP_PORT
export PACS_TEST_ORTHANC_DICOM_PORT=$DICOM_PORT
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
