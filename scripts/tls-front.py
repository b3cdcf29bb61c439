#!/usr/bin/env python3
"""TLS front for the tests' HTTP server (Wine's Schannel cannot accept TLS).

A test server opens a control connection to the port in <dir>/tls-front.port
and sends "FRONT <backend port> <pfx base name>\n"; the front answers
"PORT <port>\n" with a fresh TLS listener on 127.0.0.1 that forwards every
connection to 127.0.0.1:<backend port>. The listener closes when the control
connection does. A reset of the backend connection becomes a reset towards
the client, a close a close, a silence a silence. The front exits after two
hours without a control connection.

    tls-front.py <test-ca directory>
"""
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

IDLE_EXIT_SECONDS = 2 * 3600
CERTS = {"server": "ca-server", "untrusted": "untrusted-ca-server"}

state_lock = threading.Lock()
last_activity = time.monotonic()
active_controls = 0


def touch(delta=0):
    global last_activity, active_controls
    with state_lock:
        active_controls += delta
        last_activity = time.monotonic()


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def pump(client, backend_port):
    try:
        client.do_handshake()
    except (ssl.SSLError, OSError):
        client.close()
        return
    backend = socket.create_connection(("127.0.0.1", backend_port))
    backend.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            readable = [client, backend]
            if client.pending():
                ready = [client]
            else:
                ready, _, _ = select.select(readable, [], [])
            if client in ready:
                try:
                    data = client.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                except (ssl.SSLError, OSError):
                    reset(backend)
                    client.close()
                    return
                if not data:
                    backend.close()
                    client.close()
                    return
                backend.sendall(data)
            if backend in ready:
                try:
                    data = backend.recv(65536)
                except ConnectionResetError:
                    reset(client)
                    backend.close()
                    return
                if not data:
                    # close() sends no close_notify, as a dropped connection would.
                    client.close()
                    backend.close()
                    return
                client.sendall(data)
    except OSError:
        reset(client)
        backend.close()


def serve_front(control, directory):
    touch(+1)
    try:
        line = b""
        while not line.endswith(b"\n"):
            chunk = control.recv(256)
            if not chunk:
                return
            line += chunk
        words = line.decode().split()
        if len(words) != 3 or words[0] != "FRONT" or words[2] not in CERTS:
            control.sendall(b"ERROR\n")
            return
        backend_port = int(words[1])
        base = os.path.join(directory, CERTS[words[2]])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(base + ".crt", base + ".key")
        # Wine 8's Schannel (GnuTLS) negotiates TLS 1.2 at most.
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        control.sendall(b"PORT %d\n" % listener.getsockname()[1])
        while True:
            ready, _, _ = select.select([listener, control], [], [])
            if control in ready:
                if not control.recv(256):
                    break
            if listener in ready:
                raw, _ = listener.accept()
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                client = context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
                threading.Thread(target=pump, args=(client, backend_port), daemon=True).start()
        listener.close()
    except OSError:
        pass
    finally:
        control.close()
        touch(-1)


def main():
    directory = os.path.abspath(sys.argv[1])
    control_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control_listener.bind(("127.0.0.1", 0))
    control_listener.listen(64)
    port_file = os.path.join(directory, "tls-front.port")
    with open(port_file + ".tmp", "w") as f:
        f.write("%d %d\n" % (control_listener.getsockname()[1], os.getpid()))
    os.replace(port_file + ".tmp", port_file)
    control_listener.settimeout(60)
    while True:
        try:
            control, _ = control_listener.accept()
        except socket.timeout:
            with state_lock:
                idle = active_controls == 0 and time.monotonic() - last_activity > IDLE_EXIT_SECONDS
            if idle:
                break
            continue
        control.settimeout(None)
        threading.Thread(target=serve_front, args=(control, directory), daemon=True).start()
    try:
        os.remove(port_file)
    except OSError:
        pass


if __name__ == "__main__":
    main()
