#!/usr/bin/python3
"""The notification tests' own broker client (pika), playing the RIS and the
subscribers so the system's listener and publisher are checked by code they
share nothing with.

  ris_peer.py exchange EXCHANGE                         durable direct exchange
  ris_peer.py publish EXCHANGE ROUTING_KEY BODY [HASH]  one persistent message ("hash" header when given)
  ris_peer.py count QUEUE                               messages ready in the queue, or null when it is missing
  ris_peer.py delete EXCHANGE QUEUE                     removes both (either may be "-")

Connection settings come from PACS_TEST_AMQP_HOST/PORT/USER/PASSWORD/VHOST.
"""
import json
import os
import sys

import pika

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "amqp"))
from amqp_peer import connect  # noqa: E402  (the same login as the AMQP tests' client)


def main(command, *args):
    connection = connect()
    channel = connection.channel()
    result = None
    if command == "exchange":
        channel.exchange_declare(args[0], "direct", durable=True)
    elif command == "publish":
        exchange, key, body = args[:3]
        headers = {"hash": args[3]} if len(args) > 3 else None
        channel.confirm_delivery()
        channel.basic_publish(exchange, key, body.encode("utf-8"),
                              pika.BasicProperties(content_type="text/plain", delivery_mode=2, headers=headers),
                              mandatory=True)
    elif command == "count":
        try:
            result = channel.queue_declare(args[0], passive=True).method.message_count
        except pika.exceptions.ChannelClosedByBroker:
            result = None
    elif command == "delete":
        exchange, queue = args
        if queue != "-":
            channel.queue_delete(queue)
        if exchange != "-":
            channel.exchange_delete(exchange)
    print(json.dumps(result))
    if connection.is_open:
        connection.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
