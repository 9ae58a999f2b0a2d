#!/usr/bin/python3
"""The AMQP tests' own broker client (pika), so the system's publisher is
checked by a client it shares no code with.

  amqp_peer.py declare EXCHANGE QUEUE ROUTING_KEY   durable direct exchange, queue bound to it
  amqp_peer.py get QUEUE [SECONDS]                  one message as JSON, or null after SECONDS
  amqp_peer.py delete EXCHANGE QUEUE
  amqp_peer.py ris-publish BODY [HASH]               one persistent order to the RIS exchange "Quarvela.RIS"
                                                    (declared first), routing key "MWL"; an empty HASH sends no header
  amqp_peer.py ris-publish-file FILE                 one order per line of FILE (JSON strings), hash "order-<n>"
  amqp_peer.py consume QUEUE COUNT PREFETCH          takes and acknowledges COUNT messages; prints the seconds
  amqp_peer.py vhost add|delete NAME                 a virtual host for the test login (rabbitmqctl)
  amqp_peer.py ris-exchange                          declares the RIS exchange "Quarvela.RIS" (durable, direct)
  amqp_peer.py queue-counts QUEUE                    [ready, unacknowledged, consumers] of the queue in the
                                                    virtual host, or null when it is missing (rabbitmqctl)

Connection settings come from PACS_TEST_AMQP_HOST/PORT/USER/PASSWORD/VHOST;
rabbitmqctl reaches the test broker's node through PACS_TEST_SERVICES_DIR.
"""
import json
import os
import subprocess
import sys
import time

import pika


def connect():
    credentials = pika.PlainCredentials(os.environ["PACS_TEST_AMQP_USER"], os.environ["PACS_TEST_AMQP_PASSWORD"])
    # The shared broker may take longer than pika's 15 s to answer the
    # handshake on a busy machine; nothing has been sent yet then, so a new
    # attempt is safe.
    parameters = pika.ConnectionParameters(os.environ["PACS_TEST_AMQP_HOST"], int(os.environ["PACS_TEST_AMQP_PORT"]),
                                           os.environ.get("PACS_TEST_AMQP_VHOST", "/"), credentials,
                                           socket_timeout=30, stack_timeout=60)
    for attempt in range(3):
        try:
            return pika.BlockingConnection(parameters)
        except pika.exceptions.AMQPConnectionError:
            if attempt == 2:
                raise
            time.sleep(1 + attempt)


RIS_EXCHANGE = "Quarvela.RIS"
RIS_ROUTING_KEY = "MWL"


def rabbitmqctl(*args):
    """Runs rabbitmqctl against the test broker's node (scripts/test-services.d/rabbitmq.sh)."""
    amqp_port = int(os.environ.get("PACS_TEST_AMQP_PORT", "16672"))
    services = os.environ.get("PACS_TEST_SERVICES_DIR", "/tmp/pacs-test-services")
    # The instance and node names of scripts/test-services.d/rabbitmq.sh.
    instance = os.environ.get("PACS_TEST_RABBITMQ_INSTANCE", "rabbitmq")
    node = "pacs_test@localhost" if instance == "rabbitmq" else instance + "@localhost"
    epmd_port = os.environ.get("PACS_TEST_EPMD_PORT", "14369")
    environment = dict(os.environ, HOME=os.path.join(services, instance), ERL_EPMD_PORT=epmd_port,
                       RABBITMQ_CTL_DIST_PORT_MIN=str(amqp_port + 11), RABBITMQ_CTL_DIST_PORT_MAX=str(amqp_port + 20))
    # 69 (unavailable): the command never reached the node, as happens now and
    # then when the CLI's distribution connection is slow to set up on a busy
    # machine (the broker is shared: several tests may call it at once).
    for attempt in range(6):
        result = subprocess.run(["/usr/lib/rabbitmq/bin/rabbitmqctl", "-q", "-n", node] + list(args),
                                env=environment, capture_output=True, text=True, timeout=120)
        if result.returncode != 69:
            break
        time.sleep(1 + attempt)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit(result.returncode)
    return result.stdout


def manage(command, *args):
    if command == "vhost":
        action, name = args
        if action == "add":
            rabbitmqctl("add_vhost", name)
            rabbitmqctl("set_permissions", "-p", name, os.environ["PACS_TEST_AMQP_USER"], ".*", ".*", ".*")
        else:
            rabbitmqctl("delete_vhost", name)
        return None
    queue = args[0]
    vhost = os.environ.get("PACS_TEST_AMQP_VHOST", "/")
    for line in rabbitmqctl("list_queues", "-p", vhost, "--no-table-headers", "name", "messages_ready",
                            "messages_unacknowledged", "consumers").splitlines():
        fields = line.split("\t")
        if len(fields) == 4 and fields[0] == queue:
            return [int(field) for field in fields[1:]]
    return None


def publish_orders(channel, bodies, hashes):
    channel.exchange_declare(RIS_EXCHANGE, "direct", durable=True)
    channel.confirm_delivery()
    for body, order_hash in zip(bodies, hashes):
        headers = {"hash": order_hash} if order_hash else None
        channel.basic_publish(RIS_EXCHANGE, RIS_ROUTING_KEY, body.encode("utf-8"),
                              pika.BasicProperties(content_type="text/xml", delivery_mode=2, headers=headers))


def consume(channel, queue, count, prefetch):
    channel.basic_qos(prefetch_count=prefetch)
    taken = 0
    start = time.monotonic()
    for method, _properties, _body in channel.consume(queue):
        channel.basic_ack(method.delivery_tag)
        taken += 1
        if taken == count:
            break
    seconds = time.monotonic() - start
    channel.cancel()
    return seconds


def main(command, *args):
    if command in ("vhost", "queue-counts"):
        print(json.dumps(manage(command, *args)))
        return
    connection = connect()
    channel = connection.channel()
    if command == "declare":
        exchange, queue, key = args
        channel.exchange_declare(exchange, "direct", durable=True)
        channel.queue_declare(queue, durable=True)
        channel.queue_bind(queue, exchange, key)
        print("null")
    elif command == "get":
        queue = args[0]
        deadline = time.monotonic() + (float(args[1]) if len(args) > 1 else 10)
        result = None
        while result is None and time.monotonic() < deadline:
            method, properties, body = channel.basic_get(queue, auto_ack=True)
            if method is None:
                time.sleep(0.05)
                continue
            result = {
                "exchange": method.exchange,
                "routing_key": method.routing_key,
                "body": body.decode("utf-8"),
                "content_type": properties.content_type,
                "delivery_mode": properties.delivery_mode,
                "headers": {k: (v.decode("utf-8") if isinstance(v, bytes) else v)
                            for k, v in (properties.headers or {}).items()},
                "priority": properties.priority,
                "message_id": properties.message_id,
            }
        print(json.dumps(result))
    elif command == "delete":
        exchange, queue = args
        channel.queue_delete(queue)
        channel.exchange_delete(exchange)
        print("null")
    elif command == "ris-exchange":
        channel.exchange_declare(RIS_EXCHANGE, "direct", durable=True)
        print("null")
    elif command == "ris-publish":
        publish_orders(channel, [args[0]], [args[1] if len(args) > 1 else ""])
        print("null")
    elif command == "ris-publish-file":
        with open(args[0], encoding="utf-8") as orders:
            bodies = [json.loads(line) for line in orders if line.strip()]
        publish_orders(channel, bodies, ["order-%d" % n for n in range(len(bodies))])
        print(json.dumps(len(bodies)))
    elif command == "consume":
        queue, count, prefetch = args
        print(json.dumps(consume(channel, queue, int(count), int(prefetch))))
    connection.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
