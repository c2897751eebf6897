"""A mail server for the SMTP client tests.

Listens on HOST with a free port, prints "READY <port>" on standard output
once it accepts connections, and runs until it is terminated. Every accepted
mail is written to OUT/mail-N.json (envelope, whether the session was
encrypted, the login used, the data exactly as received after the dots were
removed); every command a client sends is appended to OUT/commands.log as
"VERB tls=0|1" so a test can tell which commands reached the server.

Modes:
  plain              SMTP in plain text, no STARTTLS offered
  starttls           STARTTLS offered, not required
  starttls-required  STARTTLS offered and required before MAIL
  tls                TLS from the first byte
  close              accepts and closes the connection at once
  garbage            answers the connection with a line that is no reply
  flood              answers with an endless multi-line reply
  silent             accepts and never answers
"""

import argparse
import asyncio
import base64
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--mode", default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--out", required=True)
    parser.add_argument("--auth", help="user:password accepted by AUTH")
    parser.add_argument("--auth-plain-text", action="store_true",
                        help="offer AUTH without encryption")
    parser.add_argument("--refuse", action="append", default=[],
                        help="recipient answered with 550")
    parser.add_argument("--no-ehlo", action="store_true",
                        help="answer EHLO with 502 so the client must use HELO")
    return parser.parse_args()


def is_encrypted(transport):
    return transport is not None and transport.get_extra_info("ssl_object") is not None


class Recorder:
    """The handler: refuses the configured recipients and stores the mails."""

    def __init__(self, args):
        self.args = args
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 unknown user"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        login = session.auth_data.login.decode() if session.authenticated else None
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": is_encrypted(server.transport),
            "login": login,
            "data": base64.b64encode(envelope.original_content).decode(),
        }
        path = os.path.join(self.args.out, f"mail-{self.count}.json")
        with open(path + ".tmp", "w") as out:
            json.dump(record, out)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 queued"


class RecordingSMTP(SMTP):
    """Logs each command verb before aiosmtpd handles it."""

    def __init__(self, *args, log_path, no_ehlo, **kwargs):
        super().__init__(*args, **kwargs)
        self.log_path = log_path
        self.no_ehlo = no_ehlo

    def record(self, verb):
        with open(self.log_path, "a") as log:
            log.write(f"{verb} tls={int(is_encrypted(self.transport))}\n")

    async def smtp_EHLO(self, arg):
        self.record("EHLO")
        if self.no_ehlo:
            return await self.push("502 5.5.1 EHLO not implemented")
        return await super().smtp_EHLO(arg)

    async def smtp_HELO(self, arg):
        self.record("HELO")
        return await super().smtp_HELO(arg)

    async def smtp_STARTTLS(self, arg):
        self.record("STARTTLS")
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self.record("AUTH")
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.record("MAIL")
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self.record("RCPT")
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self.record("DATA")
        return await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        self.record("QUIT")
        return await super().smtp_QUIT(arg)


def make_authenticator(expected):
    user, _, password = expected.partition(":")

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        if not ok:
            return AuthResult(success=False, handled=False)  # aiosmtpd answers 535
        return AuthResult(success=True, auth_data=auth_data)

    return authenticate


def server_tls_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    return context


def smtp_factory(args, handler):
    options = {
        "hostname": "test.invalid",
        "enable_SMTPUTF8": True,
        "log_path": os.path.join(args.out, "commands.log"),
        "no_ehlo": args.no_ehlo,
    }
    if args.mode in ("starttls", "starttls-required"):
        options["tls_context"] = server_tls_context(args)
        options["require_starttls"] = args.mode == "starttls-required"
    if args.auth:
        options["authenticator"] = make_authenticator(args.auth)
        # aiosmtpd cannot see implicit TLS, so it must be told AUTH is fine there.
        options["auth_require_tls"] = not (args.auth_plain_text or args.mode == "tls")
    return lambda: RecordingSMTP(handler, **options)


async def raw_session(mode, reader, writer):
    if mode == "garbage":
        writer.write(b"hello, this is no reply\r\n")
    elif mode == "flood":
        line = b"220-" + b"x" * 100 + b"\r\n"
        try:
            for _ in range(20000):
                writer.write(line)
                await writer.drain()
        except ConnectionError:
            return
    if mode != "close":
        await reader.read()  # hold the connection until the client gives up
    writer.close()


async def main():
    args = parse_args()
    loop = asyncio.get_running_loop()
    if args.mode in ("close", "garbage", "flood", "silent"):
        server = await asyncio.start_server(
            lambda r, w: raw_session(args.mode, r, w), args.host, 0)
    else:
        ssl_context = server_tls_context(args) if args.mode == "tls" else None
        server = await loop.create_server(smtp_factory(args, Recorder(args)), args.host, 0,
                                          ssl=ssl_context)
    port = server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
