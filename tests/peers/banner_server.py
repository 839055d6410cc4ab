# A TLS server on 127.0.0.1 for the relay's tests that speaks first and
# leaves: on each connection it completes its handshake, sends one line,
# ends its session and closes. It prints its port once it listens, and ends
# when its standard input closes, so a test that dies takes it along.
#   banner_server.py CERT KEY LINE
import os
import socket
import ssl
import sys
import threading

cert, key, line = sys.argv[1], sys.argv[2], sys.argv[3].encode() + b"\r\n"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", 0))
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
print("listening on", listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    session = conn
    try:
        session = context.wrap_socket(conn, server_side=True)
        session.sendall(line)
        # The session's end goes out, and the server leaves without waiting for the client's.
        session.setblocking(False)
        try:
            session.unwrap()
        except ssl.SSLWantReadError:
            pass
        session.close()
    except (OSError, ssl.SSLError):
        session.close()
