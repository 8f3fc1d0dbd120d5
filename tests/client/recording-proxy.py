#!/usr/bin/env python3
"""recording-proxy.py LOG CERT KEY: an HTTP proxy that forwards nothing and
records what reaches it, as a proxy named in a folder's settings would see
it. A plain request (an http origin through the proxy) is logged whole. A
CONNECT is answered 200 and then opened as TLS with CERT (an authority of
the folder's own signs it): when the client trusts that certificate the
request inside is logged whole, otherwise only the CONNECT line and the
refused handshake. Every request gets a 502. Prints "port N" once it
listens on a free loopback port."""
import socket
import ssl
import sys
import threading

log_path, cert, key = sys.argv[1:4]
lock = threading.Lock()


def record(text):
    with lock, open(log_path, "a", encoding="utf-8", errors="replace") as log:
        log.write(text.rstrip("\n") + "\n")


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_request(connection):
    """The request head and as much of its body as Content-Length says."""
    data = read_head(connection)
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return (head + b"\r\n\r\n" + body).decode("utf-8", "replace")


def refuse(connection):
    connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def serve(connection):
    try:
        head = read_head(connection).decode("latin-1")
        first = head.split("\r\n", 1)[0]
        if not first.startswith("CONNECT "):
            record("plain: " + head)
            refuse(connection)
            return
        record("connect: " + first)
        connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["http/1.1"])
        try:
            tls = context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError) as error:
            record("handshake refused: " + str(error))
            return
        record("inside tls: " + read_request(tls))
        refuse(tls)
        tls.close()
    except OSError as error:
        record("error: " + str(error))
    finally:
        connection.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("port", server.getsockname()[1], flush=True)
    while True:
        connection, _ = server.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


main()
