"""What the loopback fakes share: a quiet request handler that records requests as JSON lines, and a
threaded server on a port the system chooses, announced as "PORT <n>" on the first line of output."""
import http.server
import json
import threading

_LOG_LOCK = threading.Lock()


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, entry):
        with _LOG_LOCK, open(self.log_file, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


def serve(handler, log_file, host="127.0.0.1"):
    handler.log_file = log_file
    server = http.server.ThreadingHTTPServer((host, 0), handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()
