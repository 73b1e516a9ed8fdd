#!/usr/bin/env python3
"""A small loopback stand-in for the service: serves a page that exercises the
desktop bridge, a chat page for the chat window (/chat) and an approval endpoint.

    scripts/dev_service.py [--port N] [--page FILE] [--reports FILE]
                           [--update-package FILE [--update-version V] --update-pubkey-out FILE]

Prints the page's URL on its first line once it listens (port 0 picks a free
one). The approval endpoint approves every operation except those whose
identifier starts with "0000", which it refuses, so a page can show a refusal.
Pages may POST JSON to /report; each report is printed and, with --reports,
appended to that file as one line.

Desktop sign-in: /desktop-signin shows the link a real sign-in page would send
the browser to (vevozir://auth?...); /desktop-callback is where the desktop
then sends its main window, and is reported as "desktop-callback" (its token
and state go only to the --reports file, never to the output).

With --update-package it also serves an update: the manifest at
/update/manifest.json offers version V (default 0.4.1) for this machine's
platform (linux-x86_64, linux-aarch64), with
the package at /update/package, signed with a throwaway minisign key made at
start. The key's public half, in the updater setting's form (Base64 of the
key file), is written to --update-pubkey-out before the URL line is printed.
"""
import argparse
import base64
import html
import http.server
import json
import pathlib
import platform
import secrets
import subprocess
import tempfile
import threading
import urllib.parse

# The key the program's build looks for in an update manifest.
UPDATE_PLATFORM = "linux-" + {"arm64": "aarch64"}.get(platform.machine(), platform.machine())
DEFAULT_PAGE = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "dev_service" / "index.html"

# The chat window's page: one link of each kind the chat window sorts.
CHAT_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Stand-in chat</title>
<style>body { font: 14px sans-serif; background: #15171c; color: #ddd; margin: 16px; } a { color: #8ab4f8; }
li { margin: 6px 0; }</style></head><body>
<h1>Stand-in chat</h1>
<ul>
<li><a href="https://localhost/">a service page over https</a>: shown in the main window</li>
<li><a href="https://example.com/">another https page</a> and <a href="/chat?again">an http page</a>: stay here</li>
<li><a href="https://example.com/" target="_blank">a new-window link</a>: the desktop's browser</li>
<li><a href="mailto:help@example.com">mailto</a>, <a href="tel:+15550100">tel</a>,
  <a href="tg://resolve?domain=example">tg</a>: the desktop's handlers</li>
<li><a href="file:///etc/hostname">a file</a>: nothing happens</li>
</ul>
<p>The desktop bridge here: <code id="bridge"></code></p>
<script>document.getElementById("bridge").textContent = typeof window.__DESKTOP__;</script>
</body></html>
"""


def say(text):
    # Whoever started the service may have stopped reading its output.
    try:
        print(text, flush=True)
    except OSError:
        pass


CALLBACK_PAGE = """<!doctype html><meta charset="utf-8"><title>Signed in</title>
<body style="font: 14px system-ui, sans-serif; margin: 24px">
<h1>Desktop sign-in complete</h1><p>The desktop reached the callback page. <a href="/">Back</a></p>"""


def signin_page(query):
    """What the service's sign-in pages end with: a link that hands the browser's
    sign-in to the desktop. The token is a made-up one."""
    state = query.get("state", [""])[0]
    origin = query.get("origin", [""])[0]
    token = secrets.token_hex(32)
    link = "vevozir://auth?" + urllib.parse.urlencode({"token": token, "desktop_state": state, "origin": origin})
    safe = html.escape(link, quote=True)
    return f"""<!doctype html><meta charset="utf-8"><title>Desktop sign-in</title>
<body style="font: 14px system-ui, sans-serif; margin: 24px">
<h1>Continue in the desktop program</h1>
<p><a href="{safe}">Open the desktop program</a></p>
<p>Or run: <code>vaxo_security_desktop '{safe}'</code></p>"""


def make_update(package: pathlib.Path, version: str, pubkey_out: pathlib.Path):
    """Signs `package` with a fresh key; returns (manifest without its URL, package bytes)."""
    data = package.read_bytes()
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        pub, sec, copy = folder / "key.pub", folder / "key.sec", folder / "package"
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
        copy.write_bytes(data)
        subprocess.run(["minisign", "-S", "-s", sec, "-m", copy, "-t", f"version:{version}"],
                       check=True, capture_output=True)
        signature = base64.b64encode((folder / "package.minisig").read_bytes()).decode()
        pubkey_out.write_text(base64.b64encode(pub.read_bytes()).decode())
    manifest = {"version": version, "notes": "A development update.", "pub_date": "2026-01-01T00:00:00Z",
                "platforms": {UPDATE_PLATFORM: {"url": None, "signature": signature}}}
    return manifest, data


def make_handler(page: pathlib.Path, reports: "pathlib.Path | None", update=None):
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def _send(self, status, body, content_type):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(data)))
            self.send_header("cache-control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def do_HEAD(self):
            self._send(200, b"", "text/html")

        def _report(self, name, value):
            if reports:
                with lock, open(reports, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"name": name, "value": value}) + "\n")

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path in ("/", "/index.html"):
                self._send(200, page.read_bytes(), "text/html; charset=utf-8")
            elif path == "/desktop-signin":
                self._send(200, signin_page(urllib.parse.parse_qs(query)), "text/html; charset=utf-8")
            elif path == "/desktop-callback":
                fields = {k: v[0] for k, v in urllib.parse.parse_qs(query).items()}
                self._report("desktop-callback", fields)
                say("desktop sign-in callback reached")
                self._send(200, CALLBACK_PAGE, "text/html; charset=utf-8")
            elif self.path.split("?")[0] == "/chat":
                self._send(200, CHAT_PAGE, "text/html; charset=utf-8")
            elif update and path == "/update/manifest.json":
                manifest, _ = update
                port = self.server.server_address[1]
                manifest["platforms"][UPDATE_PLATFORM]["url"] = f"http://127.0.0.1:{port}/update/package"
                say("update manifest requested")
                self._send(200, json.dumps(manifest), "application/json")
            elif update and path == "/update/package":
                say("update package requested")
                self._send(200, update[1], "application/octet-stream")
            else:
                self._send(404, "not found", "text/plain")

        def do_POST(self):
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.path == "/api/desktop/authorized-operation":
                request = json.loads(body or b"{}")
                approved = not str(request.get("id", "")).startswith("0000")
                say(f"{'approved' if approved else 'refused'} {str(request.get('id', '?'))[:8]}…")
                self._send(200, json.dumps({"approved": approved}), "application/json")
            elif self.path == "/report":
                line = body.decode(errors="replace").replace("\n", " ")
                if reports:
                    with lock, open(reports, "a", encoding="utf-8") as f:
                        f.write(line + "\n")
                say("page: " + line)
                self._send(204, b"", "text/plain")
            else:
                self._send(404, "not found", "text/plain")

        def log_message(self, *args):
            pass

    return Handler


class Server(http.server.ThreadingHTTPServer):
    # A page may ask for a hundred approvals at once; the default backlog of 5
    # would leave most of them waiting for retransmitted connects.
    request_queue_size = 256


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=3000)
    parser.add_argument("--page", type=pathlib.Path, default=DEFAULT_PAGE)
    parser.add_argument("--reports", type=pathlib.Path)
    parser.add_argument("--update-package", type=pathlib.Path)
    parser.add_argument("--update-version", default="0.4.1")
    parser.add_argument("--update-pubkey-out", type=pathlib.Path)
    args = parser.parse_args()
    update = None
    if args.update_package:
        if not args.update_pubkey_out:
            parser.error("--update-package needs --update-pubkey-out")
        update = make_update(args.update_package, args.update_version, args.update_pubkey_out)
    handler = make_handler(args.page, args.reports, update)
    server = Server(("127.0.0.1", args.port), handler)
    print(f"http://localhost:{server.server_address[1]}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
