"""Loopback OAuth provider for sign-in tests: the sign-in page agrees at once (or refuses), and the
token address hands out a fixed token.

Usage: oauth_fake.py PLAN_JSON LOG_FILE

PLAN_JSON: {"refuse": false, "token": {...}}
  GET  /auth   redirects to the request's redirect_uri with code=fake-code and its state, or with
               error=access_denied when "refuse" is true (the user said no)
  POST /token  answers the "token" object as JSON
Every request is appended to LOG_FILE as one JSON line (method, path). The chosen port is printed as
"PORT <n>" on the first line of standard output.
"""
import http.server
import json
import sys
import threading
import urllib.parse

PLAN = {}
LOG_FILE = None
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, payload, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        parsed = urllib.parse.urlsplit(self.path)
        with LOG_LOCK, open(LOG_FILE, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": parsed.path}) + "\n")
        if self.command == "GET" and parsed.path == "/auth":
            query = urllib.parse.parse_qs(parsed.query)
            target = query.get("redirect_uri", [""])[0]
            answer = {"state": query.get("state", [""])[0]}
            if PLAN.get("refuse"):
                answer["error"] = "access_denied"
            else:
                answer["code"] = "fake-code"
            separator = "&" if "?" in target else "?"
            self._send(302, b"", [("Location", target + separator + urllib.parse.urlencode(answer))])
        elif self.command == "POST" and parsed.path == "/token":
            payload = json.dumps(PLAN.get("token", {})).encode("utf-8")
            self._send(200, payload, [("Content-Type", "application/json")])
        else:
            self._send(404, b"not found", [("Content-Type", "text/plain")])

    do_GET = _answer
    do_POST = _answer


def main():
    global PLAN, LOG_FILE
    with open(sys.argv[1], encoding="utf-8") as plan:
        PLAN = json.load(plan)
    LOG_FILE = sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
