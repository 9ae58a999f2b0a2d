#!/usr/bin/env bash
# RabbitMQ broker for the tests: Debian's rabbitmq-server started detached with
# a node name, AMQP port, Erlang port mapper and distribution ports, data, log
# and configuration folders of its own under $DIR, no plugins, and the test
# login created. Never touches a system broker (node "rabbit", port 5672).
#
# Called by scripts/test-services with start|stop|env; DIR and ROOT come from it.
# Ports: PACS_TEST_AMQP_PORT (16672); the node also uses the port mapper on
# PACS_TEST_EPMD_PORT (14369) and the eleven ports from the AMQP port + 10
# (distribution, command-line tools).
#
# A test that must stop and restart a broker can run a private one beside the
# shared one: PACS_TEST_RABBITMQ_INSTANCE=NAME PACS_TEST_AMQP_PORT=PORT
# scripts/test-services.d/rabbitmq.sh start|stop (folder $DIR/NAME, node
# NAME@localhost).
set -euo pipefail

DIR="${DIR:-/tmp/pacs-test-services}"
INSTANCE="${PACS_TEST_RABBITMQ_INSTANCE:-rabbitmq}"
HERE="$DIR/$INSTANCE"
AMQP_PORT="${PACS_TEST_AMQP_PORT:-16672}"
EPMD_PORT="${PACS_TEST_EPMD_PORT:-14369}"
AMQP_USER="pacs_test"
AMQP_PASSWORD="pacs_test_pw"
RMQ_BIN="/usr/lib/rabbitmq/bin"

export HOME="$HERE" # the Erlang cookie of this node lives here
if [ "$INSTANCE" = rabbitmq ]; then
  export RABBITMQ_NODENAME="pacs_test@localhost"
else
  export RABBITMQ_NODENAME="$INSTANCE@localhost"
fi
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT="$AMQP_PORT"
export ERL_EPMD_PORT="$EPMD_PORT"
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_DIST_PORT=$((AMQP_PORT + 10))
export RABBITMQ_CTL_DIST_PORT_MIN=$((AMQP_PORT + 11))
export RABBITMQ_CTL_DIST_PORT_MAX=$((AMQP_PORT + 20))
export RABBITMQ_CONF_ENV_FILE="$HERE/rabbitmq-env.conf"
export RABBITMQ_CONFIG_FILE="$HERE/rabbitmq.conf"
export RABBITMQ_ADVANCED_CONFIG_FILE="$HERE/advanced.config"
export RABBITMQ_ENABLED_PLUGINS_FILE="$HERE/enabled_plugins"
export RABBITMQ_MNESIA_BASE="$HERE/mnesia"
export RABBITMQ_LOG_BASE="$HERE/log"
export RABBITMQ_PID_FILE="$HERE/rabbitmq.pid"
# Every file of the broker and of its Erlang tools stays in this folder: a
# crash dump would otherwise land in whatever folder the script was run from.
export RABBITMQ_BASE="$HERE"
export ERL_CRASH_DUMP="$HERE/erl_crash.dump"
# shellcheck source=../service-ports.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/service-ports.sh"
mkdir -p "$HERE"
cd "$HERE"

log() { echo "test-services: $*"; }

ctl() { "$RMQ_BIN/rabbitmqctl" -q -n "$RABBITMQ_NODENAME" "$@"; }

write_configuration() {
  mkdir -p "$HERE/mnesia" "$HERE/log"
  : > "$RABBITMQ_CONF_ENV_FILE"
  echo "[]." > "$RABBITMQ_ENABLED_PLUGINS_FILE"
  echo "[]." > "$RABBITMQ_ADVANCED_CONFIG_FILE"
  cat > "$RABBITMQ_CONFIG_FILE" <<CONF
listeners.tcp.1 = 127.0.0.1:$AMQP_PORT
loopback_users = none
default_user = $AMQP_USER
default_pass = $AMQP_PASSWORD
disk_free_limit.absolute = 50MB
log.file.level = info
log.console = false
CONF
}

is_running() { ctl status >/dev/null 2>&1; }

start() {
  write_configuration
  if ! is_running; then
    "$RMQ_BIN/rabbitmq-server" -detached >"$HERE/start.log" 2>&1
  fi
  # await_startup gives up at once while the node has not registered yet.
  local started=false
  for _ in $(seq 1 120); do
    if ctl await_startup --timeout 60 >>"$HERE/start.log" 2>&1; then started=true; break; fi
    sleep 1
  done
  if [ "$started" != true ]; then
    echo "test-services: RabbitMQ did not start, see $HERE/start.log and $HERE/log" >&2
    exit 1
  fi
  if ! ctl list_users | grep -q "^$AMQP_USER\b"; then
    ctl add_user "$AMQP_USER" "$AMQP_PASSWORD" >/dev/null
  fi
  ctl set_permissions -p / "$AMQP_USER" ".*" ".*" ".*" >/dev/null
  log "RabbitMQ on 127.0.0.1:$AMQP_PORT (node $RABBITMQ_NODENAME)"
}

# Every port the node and its tools listen on.
ports() {
  echo "RabbitMQ PACS_TEST_AMQP_PORT $AMQP_PORT"
  echo "RabbitMQ-distribution PACS_TEST_AMQP_PORT $RABBITMQ_DIST_PORT"
  echo "RabbitMQ-tools-first PACS_TEST_AMQP_PORT $RABBITMQ_CTL_DIST_PORT_MIN"
  echo "RabbitMQ-tools-last PACS_TEST_AMQP_PORT $RABBITMQ_CTL_DIST_PORT_MAX"
  echo "Erlang-port-mapper PACS_TEST_EPMD_PORT $EPMD_PORT"
}

# The ports the node itself needs: its tools take any free one of their range,
# and a port mapper already there (it outlives the nodes it served) serves
# this node too.
check() {
  # The command-line tool is asked only when something listens there: it
  # takes seconds, and starts a port mapper of its own when none runs.
  port_open "$AMQP_PORT" && is_running && return 0
  local failed=0
  printf '%s\n' "RabbitMQ PACS_TEST_AMQP_PORT $AMQP_PORT" \
    "RabbitMQ-distribution PACS_TEST_AMQP_PORT $RABBITMQ_DIST_PORT" | require_ports || failed=1
  if ! port_held_by_epmd; then
    require_port Erlang-port-mapper PACS_TEST_EPMD_PORT "$EPMD_PORT" || failed=1
  fi
  return "$failed"
}

port_held_by_epmd() { ss -Hltnp "( sport = :$EPMD_PORT )" 2>/dev/null | grep -q '"epmd"'; }

stop() {
  if is_running; then
    ctl shutdown >/dev/null 2>&1 || true
  fi
}

env_lines() {
  cat <<ENV
export PACS_TEST_AMQP_HOST=127.0.0.1
export PACS_TEST_AMQP_PORT=$AMQP_PORT
export PACS_TEST_AMQP_USER=$AMQP_USER
export PACS_TEST_AMQP_PASSWORD=$AMQP_PASSWORD
export PACS_TEST_AMQP_VHOST=/
export PACS_TEST_EPMD_PORT=$EPMD_PORT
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
