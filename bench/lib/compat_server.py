"""A compatibility service for the API load benchmark: HTTPS on 127.0.0.1,
every version in range. Prints its port, then serves until killed.

    python3 compat_server.py CERT KEY
"""
import http.server
import ssl
import sys

BODY = b'{"files":[],"min":"0.0.0","max":"99.0.0"}'
PREFIX = "/api/compatibility/caldrix-adc/"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith(PREFIX) and len(self.path) > len(PREFIX):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
