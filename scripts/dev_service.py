#!/usr/bin/env python3
"""A small loopback stand-in for the service: serves a page that exercises the
desktop bridge and an approval endpoint that approves every operation.

    scripts/dev_service.py [port]      (default 3000; prints the URL when ready)
"""
import http.server
import json
import pathlib
import sys

PAGE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "dev_service" / "index.html"


class Handler(http.server.BaseHTTPRequestHandler):
    def _send(self, status, body, content_type):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_HEAD(self):
        self._send(200, b"", "text/html")

    def do_GET(self):
        if self.path.split("?")[0] in ("/", "/index.html"):
            self._send(200, PAGE.read_bytes(), "text/html; charset=utf-8")
        else:
            self._send(404, "not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/api/desktop/authorized-operation":
            request = json.loads(body or b"{}")
            print(f"approved {request.get('id', '?')[:8]}… digest {request.get('digest', '?')[:12]}…", flush=True)
            self._send(200, json.dumps({"approved": True}), "application/json")
        elif self.path == "/report":
            print("page:", body.decode(errors="replace"), flush=True)
            self._send(204, b"", "text/plain")
        else:
            self._send(404, "not found", "text/plain")

    def log_message(self, *args):
        pass


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"http://localhost:{server.server_address[1]}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
