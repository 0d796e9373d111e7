"""Loopback HTTP server for tests.

Usage: http_fake.py ROUTES_JSON LOG_FILE [BIND_ADDRESS]

ROUTES_JSON maps a request path to its answer:
  {"/rc/noop": {"status": 200, "body": "{}", "content_type": "application/json",
                "hang": "none" | "before" | "body", "basic_auth": "user:pass",
                "location": "/next"}}
"hang": "before" accepts the request and never answers; "body" sends the status line and headers,
half of the body, then never finishes; "endless" sends a body that never ends. With "basic_auth" any other credentials get 401.
Unknown paths get 404. Every request is appended to LOG_FILE as one JSON line.
The chosen port is printed as "PORT <n>" on the first line of standard output.
"""
import base64
import json
import sys
import threading

from fake_server import RecordingHandler, serve

ROUTES = {}
FOREVER = threading.Event()


class Handler(RecordingHandler):

    def _raw_path(self):
        # The path exactly as sent: the base class folds a leading "//" into "/".
        parts = self.requestline.split()
        return parts[1] if len(parts) >= 2 else self.path

    def _record(self, body):
        entry = {
            "method": self.command,
            "path": self._raw_path(),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        self.record(entry)

    def _answer(self):
        body = self.read_body()
        self._record(body)
        route = ROUTES.get(self._raw_path())
        if route is None:
            self._send(404, b"not found", "text/plain")
            return
        wanted = route.get("basic_auth")
        if wanted is not None:
            expected = "Basic " + base64.b64encode(wanted.encode()).decode()
            if self.headers.get("Authorization") != expected:
                self._send(401, b"unauthorized", "text/plain")
                return
        hang = route.get("hang", "none")
        if hang == "before":
            FOREVER.wait()
        payload = route.get("body", "").encode("utf-8")
        if hang == "endless":
            # An answer without end: no length, the same piece again and again until the client leaves.
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", route.get("content_type", "application/json"))
            self.end_headers()
            piece = b"[" * 65536
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                return
        if hang == "body":
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", route.get("content_type", "application/json"))
            self.send_header("Content-Length", str(len(payload) + 1024))
            self.end_headers()
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            FOREVER.wait()
        self._send(route.get("status", 200), payload, route.get("content_type", "application/json"),
                   route.get("location"))

    def _send(self, status, payload, content_type, location=None):
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _answer
    do_POST = _answer


def main():
    global ROUTES
    with open(sys.argv[1], encoding="utf-8") as routes:
        ROUTES = json.load(routes)
    serve(Handler, sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1")


if __name__ == "__main__":
    main()
