#!/usr/bin/python3
"""The AMQP tests' own broker client (pika), so the system's publisher is
checked by a client it shares no code with.

  amqp_peer.py declare EXCHANGE QUEUE ROUTING_KEY   durable direct exchange, queue bound to it
  amqp_peer.py get QUEUE [SECONDS]                  one message as JSON, or null after SECONDS
  amqp_peer.py delete EXCHANGE QUEUE

Connection settings come from PACS_TEST_AMQP_HOST/PORT/USER/PASSWORD/VHOST.
"""
import json
import os
import sys
import time

import pika


def connect():
    credentials = pika.PlainCredentials(os.environ["PACS_TEST_AMQP_USER"], os.environ["PACS_TEST_AMQP_PASSWORD"])
    parameters = pika.ConnectionParameters(os.environ["PACS_TEST_AMQP_HOST"], int(os.environ["PACS_TEST_AMQP_PORT"]),
                                           os.environ.get("PACS_TEST_AMQP_VHOST", "/"), credentials)
    return pika.BlockingConnection(parameters)


def main(command, *args):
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
    connection.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
