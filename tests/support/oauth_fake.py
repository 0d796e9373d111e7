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
import json
import sys
import urllib.parse

from fake_server import RecordingHandler, serve

PLAN = {}


class Handler(RecordingHandler):

    def _send(self, status, payload, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _answer(self):
        self.read_body()
        parsed = urllib.parse.urlsplit(self.path)
        self.record({"method": self.command, "path": parsed.path})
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
    global PLAN
    with open(sys.argv[1], encoding="utf-8") as plan:
        PLAN = json.load(plan)
    serve(Handler, sys.argv[2])


if __name__ == "__main__":
    main()
