#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the content proxy tests.

Prints "PORT <n>" once it listens and exits when its standard input closes (so it never outlives
the test that started it). Routes:
  /reply?status=&reason=&type=&body=&delay_ms=&body_delay_ms=&location=
      answers after delay_ms with the status (default 200), optional reason phrase, Content-Type
      (none when absent), Location, and the body (percent-decoded bytes); with body_delay_ms the
      headers and the first byte go out at once and the rest after that delay.
  /big?bytes=N&chunked=1
      N bytes of '[' (chunked, without Content-Length, when chunked=1)
  /headers   the request headers as a JSON object
  /log       the paths of every request seen so far, as a JSON array
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote_to_bytes, urlsplit

seen = []
seen_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        with seen_lock:
            seen.append(parts.path)
        if parts.path == "/headers":
            self.answer(200, None, "application/json", json.dumps(dict(self.headers.items())).encode())
        elif parts.path == "/log":
            with seen_lock:
                body = json.dumps(seen).encode()
            self.answer(200, None, "application/json", body)
        elif parts.path == "/reply":
            self.reply(parts.query)
        elif parts.path == "/big":
            self.big(dict(p.partition("=")[::2] for p in parts.query.split("&") if p))
        else:
            self.answer(404, None, "text/plain", b"no such route")

    def reply(self, query):
        # parse_qs would decode the body as UTF-8; the raw bytes are wanted.
        params = {}
        for pair in query.split("&"):
            if pair:
                key, _, value = pair.partition("=")
                params[key] = unquote_to_bytes(value.replace("+", " "))
        text = {k: v.decode("latin-1") for k, v in params.items() if k != "body"}
        time.sleep(int(text.get("delay_ms", "0")) / 1000)
        status = int(text.get("status", "200"))
        body = params.get("body", b"")
        self.send_response(status, text.get("reason"))
        if "type" in text:
            self.send_header("Content-Type", text["type"])
        if "location" in text:
            self.send_header("Location", text["location"])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        body_delay = int(text.get("body_delay_ms", "0")) / 1000
        if body_delay and body:
            self.wfile.write(body[:1])
            self.wfile.flush()
            time.sleep(body_delay)
            body = body[1:]
        self.wfile.write(body)

    def big(self, params):
        left = int(params["bytes"])
        chunked = params.get("chunked") == "1"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(left))
        self.end_headers()
        piece = b"[" * 65536
        try:
            while left > 0:
                part = piece[:left]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                left -= len(part)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, status, reason, content_type, body):
        self.send_response(status, reason)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up early (the timeout tests) are expected.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
