#!/usr/bin/python3
"""SMTP server for the tests: one process listening in three modes.

  plain     SMTP without TLS, AUTH allowed in the clear
  tls       TLS from the first byte (implicit TLS, "SMTPS")
  starttls  plain until STARTTLS, which is required before AUTH

Every mode requires AUTH LOGIN or AUTH PLAIN with the one configured login.
Each accepted message is written to the mail folder as NAME.eml (the data as
received, dot-stuffing removed) with NAME.json beside it (envelope sender,
recipients, login, mode); the .json file is written last, so a reader that
sees it finds the message complete.
"""
import argparse
import asyncio
import itertools
import json
import os
import signal
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

counter = itertools.count(1)


class RecordingHandler:
    def __init__(self, mail_dir, mode):
        self.mail_dir = mail_dir
        self.mode = mode

    async def handle_DATA(self, server, session, envelope):
        name = "%d-%06d-%d-%s" % (int(time.time() * 1000), next(counter), os.getpid(), self.mode)
        base = os.path.join(self.mail_dir, name)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".eml.tmp", base + ".eml")
        login = session.auth_data.login.decode("utf-8", "replace") \
            if isinstance(session.auth_data, LoginPassword) else None
        meta = {
            "mode": self.mode,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login,
            "mechanism": getattr(session, "auth_mechanism", None),
            "tls": self.mode == "tls" or session.ssl is not None,
            "ehlo": session.host_name,
        }
        with open(base + ".json.tmp", "w", encoding="utf-8") as f:
            json.dump(meta, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 Message accepted for delivery"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (mechanism in ("LOGIN", "PLAIN") and isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode() and auth_data.password == password.encode())
        if ok:
            session.auth_mechanism = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--plain-port", type=int, required=True)
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--starttls-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--mail-dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.mail_dir, exist_ok=True)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    authenticator = make_authenticator(args.user, args.password)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory(mode, **options):
        handler = RecordingHandler(args.mail_dir, mode)
        return lambda: SMTP(handler, hostname="pacs-test-smtp", authenticator=authenticator,
                            auth_required=True, enable_SMTPUTF8=True, loop=loop, **options)

    listeners = [
        (factory("plain", auth_require_tls=False), args.plain_port, None),
        (factory("tls", auth_require_tls=False), args.tls_port, tls),
        (factory("starttls", tls_context=tls, require_starttls=True, auth_require_tls=True),
         args.starttls_port, None),
    ]
    servers = [loop.run_until_complete(loop.create_server(f, args.host, port, ssl=ctx))
               for f, port, ctx in listeners]
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print("smtp-test-server: listening on %s ports %d (plain), %d (tls), %d (starttls)"
          % (args.host, args.plain_port, args.tls_port, args.starttls_port), flush=True)
    try:
        loop.run_forever()
    finally:
        for server in servers:
            server.close()


if __name__ == "__main__":
    main()
