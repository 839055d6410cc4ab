# A mail-style server on 127.0.0.1 for the relay's tests, one client at a time:
# "220 ready", then "250 ok" to EHLO and "220 go ahead" to STARTTLS, after
# which it speaks TLS and answers every line with "250 " and the line. It
# prints its port once it listens, and ends when its standard input closes.
#   starttls_server.py CERT KEY
import os
import socket
import ssl
import sys
import threading

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])


def lines(read):
    # Byte by byte before TLS: whatever follows STARTTLS is the ClientHello,
    # and must stay in the socket for the TLS layer.
    line = b""
    while True:
        c = read(1)
        if not c:
            return
        line += c
        if c == b"\n":
            yield line.rstrip(b"\r\n")
            line = b""


def serve(conn):
    conn.settimeout(30)
    conn.sendall(b"220 ready\r\n")
    for line in lines(conn.recv):
        if line.upper().startswith(b"STARTTLS"):
            conn.sendall(b"220 go ahead\r\n")
            break
        conn.sendall(b"250 ok\r\n")
    else:
        return
    tls = context.wrap_socket(conn, server_side=True)
    for line in lines(tls.recv):
        tls.sendall(b"250 " + line + b"\r\n")


listener = socket.create_server(("127.0.0.1", 0))
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
print("listening on", listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    try:
        serve(conn)
    except OSError:
        pass
    finally:
        conn.close()
