# An HTTPS server on 127.0.0.1 for the relay's tests: it answers every GET with
# a fixed body, agrees on http/1.1 by ALPN, and prints its port once it listens.
# It ends when its standard input closes, so a test that dies takes it along.
#   https_server.py CERT KEY BODY
import http.server
import os
import ssl
import sys
import threading

cert, key, body = sys.argv[1], sys.argv[2], sys.argv[3].encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["http/1.1"])
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
print("listening on", server.server_address[1], flush=True)
server.serve_forever()
