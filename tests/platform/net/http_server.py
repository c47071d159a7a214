"""The HTTP server the probe tests talk to: python3's http.server on 127.0.0.1, port 0. It prints its
port, then one line per request it received."""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print("GET " + self.path, flush=True)
        path = self.path.split("?", 1)[0]
        if path == "/generate_204":
            self.send_response(204)
        elif path == "/portal":
            self.send_response(302)
            self.send_header("Location", "https://portal.example/login?from=probe")
        elif path == "/huge":
            self.send_response(200)
            self.send_header("X-Filler", "a" * 20000)
        else:
            self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_port, flush=True)
sys.stdout.flush()
server.serve_forever()
