"""A connectivity-check endpoint for the captive-portal tests: python3's http.server on 127.0.0.1,
port 0. Each request gets the next answer of the command line ("204", "302 <Location>", "302" without a
Location, "511", ...); once they are used up the last repeats. Prints "listening <port>", then one line
per request it received."""
import http.server
import sys

answers = sys.argv[1:] or ["204"]
served = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        global served
        answer = answers[min(served, len(answers) - 1)].split(" ", 1)
        served += 1
        print("GET " + self.path, flush=True)
        self.send_response(int(answer[0]))
        if len(answer) > 1:
            self.send_header("Location", answer[1])
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("listening %d" % server.server_port, flush=True)
server.serve_forever()
