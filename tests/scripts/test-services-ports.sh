#!/usr/bin/env bash
# The test services (scripts/test-services and its hooks) listen by default on
# ports that no outgoing connection of the machine can hold as its own (below
# the kernel's ephemeral range) and that the tests' own servers do not take
# (20000-31999); a start that meets a port another program holds names the
# port and the service and fails before it starts anything.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SERVICES="$ROOT/scripts/test-services"
HOLD="$ROOT/tests/scripts/hold_ports.py"
if [ "$(id -u)" != 0 ]; then
  echo "test-services-ports: the test services run as root only (PostgreSQL as postgres)" >&2
  exit 77
fi
# Only what each case sets: none of the running services' settings.
for variable in $(compgen -v PACS_TEST_) $(compgen -v PACS_ORTHANC_); do unset "$variable"; done
WORK="$(mktemp -d /tmp/test-services-ports.XXXXXX)"
chmod 755 "$WORK"
HOLDER_PID=""
cleanup() {
  [ -n "$HOLDER_PID" ] && kill "$HOLDER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- The default ports -------------------------------------------------------
read -r low high < /proc/sys/net/ipv4/ip_local_port_range
listed="$(PACS_TEST_SERVICES_DIR="$WORK/defaults" bash "$SERVICES" ports)" || fail "test-services ports failed"
echo "$listed"
count=0
while read -r service variable port; do
  count=$((count + 1))
  if [ "$port" -lt 1024 ]; then
    fail "$service's port $port ($variable) needs root to listen on"
  fi
  # The range this machine has, and Debian's default one.
  if { [ "$port" -ge "$low" ] && [ "$port" -le "$high" ]; } || { [ "$port" -ge 32768 ] && [ "$port" -le 60999 ]; }; then
    fail "$service's port $port ($variable) lies in the ephemeral range ($low-$high, Debian's 32768-60999)"
  fi
  if [ "$port" -ge 20000 ] && [ "$port" -le 31999 ]; then
    fail "$service's port $port ($variable) lies in the tests' own range 20000-31999"
  fi
done <<< "$listed"
# PostgreSQL, MariaDB, RabbitMQ (AMQP, distribution, tools' first and last,
# port mapper), SMTP (3), Orthanc (2).
[ "$count" -eq 12 ] || fail "test-services ports listed $count ports, not 12"
repeated="$(awk '{ print $3 }' <<< "$listed" | sort | uniq -d)"
[ -z "$repeated" ] || fail "ports listed twice: $repeated"

# --- A start that meets a taken port -------------------------------------------
# Distinct ports that nothing holds, for every variable of a case: below the
# tests' own range (the suite's servers take ports there meanwhile) and apart
# from the default ones (the running services hold those).
mapfile -t spare < <(DEFAULT_PORTS="$(awk '{ print $3 }' <<< "$listed")" /usr/bin/python3 - <<'PY'
import os, random, socket
defaults = [int(port) for port in os.environ["DEFAULT_PORTS"].split()]

def free(port):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()

chosen = set()
while len(chosen) < 9:
    port = random.randrange(10000, 19900)
    # The AMQP port takes the twenty after it too; keep every pick apart by 25.
    if any(abs(port - other) < 25 for other in chosen | set(defaults)):
        continue
    if all(free(port + offset) for offset in range(21)):
        chosen.add(port)
print("\n".join(str(port) for port in sorted(chosen)))
PY
)
declare -A PORTS=(
  [PACS_TEST_PG_PORT]="${spare[0]}" [PACS_TEST_MYSQL_PORT]="${spare[1]}" [PACS_TEST_AMQP_PORT]="${spare[2]}"
  [PACS_TEST_EPMD_PORT]="${spare[3]}" [PACS_TEST_SMTP_PORT]="${spare[4]}" [PACS_TEST_SMTPS_PORT]="${spare[5]}"
  [PACS_TEST_SMTP_STARTTLS_PORT]="${spare[6]}" [PACS_TEST_ORTHANC_HTTP_PORT]="${spare[7]}"
  [PACS_TEST_ORTHANC_DICOM_PORT]="${spare[8]}"
)
DISTRIBUTION_PORT=$((PORTS[PACS_TEST_AMQP_PORT] + 10))

# expect_refused NAME "SERVICE PORT"...: with those ports held by outgoing
# connections, a start fails, names each of them with its service, and leaves
# nothing running.
expect_refused() {
  local name="$1"; shift
  local dir="$WORK/$name" held=() entry
  for entry in "$@"; do held+=("${entry##* }"); done
  coproc HOLDER { exec /usr/bin/python3 "$HOLD" "${held[@]}"; }
  local ready=""
  read -r -t 30 ready <&"${HOLDER[0]}"
  if [ "$ready" != held ]; then
    fail "$name: the ports ${held[*]} could not be held"
    kill "$HOLDER_PID" 2>/dev/null; wait "$HOLDER_PID" 2>/dev/null; HOLDER_PID=""
    return
  fi
  local output status
  output="$(for variable in "${!PORTS[@]}"; do export "$variable=${PORTS[$variable]}"; done
    cd "$WORK" && PACS_TEST_SERVICES_DIR="$dir" PACS_TEST_RABBITMQ_INSTANCE=portcheck PACS_TEST_ORTHANC=1 \
      timeout 120 bash "$SERVICES" start 2>&1)"
  status=$?
  echo "--- $name (exit $status)"; echo "$output"
  if [ "$status" = 0 ]; then
    fail "$name: the start succeeded"
    (for variable in "${!PORTS[@]}"; do export "$variable=${PORTS[$variable]}"; done
      PACS_TEST_SERVICES_DIR="$dir" PACS_TEST_RABBITMQ_INSTANCE=portcheck PACS_TEST_ORTHANC=1 \
        bash "$SERVICES" stop >/dev/null 2>&1)
  elif [ "$status" = 124 ]; then
    fail "$name: the start was still waiting after 120 s"
  fi
  for entry in "$@"; do
    grep -qF "port ${entry##* } of ${entry% *} is taken" <<< "$output" \
      || fail "$name: no line names port ${entry##* } of ${entry% *}"
  done
  grep -q "nothing started" <<< "$output" || fail "$name: no line says nothing started"
  if pgrep -f "$dir" >/dev/null; then
    fail "$name: processes of $dir run: $(pgrep -af "$dir")"
  fi
  [ ! -e "$dir/pg/data" ] || fail "$name: PostgreSQL was set up in $dir"
  kill "$HOLDER_PID" 2>/dev/null; wait "$HOLDER_PID" 2>/dev/null; HOLDER_PID=""
}

expect_refused postgresql "PostgreSQL ${PORTS[PACS_TEST_PG_PORT]}"
expect_refused mariadb "MariaDB ${PORTS[PACS_TEST_MYSQL_PORT]}"
expect_refused amqp "RabbitMQ ${PORTS[PACS_TEST_AMQP_PORT]}"
expect_refused distribution "RabbitMQ-distribution $DISTRIBUTION_PORT"
expect_refused port-mapper "Erlang-port-mapper ${PORTS[PACS_TEST_EPMD_PORT]}"
expect_refused smtps "SMTP-TLS ${PORTS[PACS_TEST_SMTPS_PORT]}"
expect_refused orthanc "Orthanc-DICOM ${PORTS[PACS_TEST_ORTHANC_DICOM_PORT]}"
expect_refused two-at-once "PostgreSQL ${PORTS[PACS_TEST_PG_PORT]}" "SMTP ${PORTS[PACS_TEST_SMTP_PORT]}"

if [ "$failures" != 0 ]; then
  echo "test-services-ports: $failures failures" >&2
  exit 1
fi
echo "test-services-ports: passed"
