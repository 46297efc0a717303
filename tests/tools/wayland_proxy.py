#!/usr/bin/python3
"""A Wayland socket that passes every client on to a compositor's socket, and can cut the
clients off: the bytes and the file descriptors that ride with them (keymaps, clipboard pipes)
go through unchanged, in order, both ways.

    wayland_proxy.py COMPOSITOR_SOCKET PROXY_SOCKET

Commands on standard input, each answered by one line on standard output:
    cut       closes every client's connection (as a compositor that went away)
    clients   how many clients have connected so far
    quit
The first line written is "ready", once the proxy's socket listens."""

import array
import os
import selectors
import socket
import sys
import threading

MAX_FDS = 28  # libwayland sends at most this many descriptors with one message


def pass_on(source, target):
    """Copies one chunk and its descriptors; False when `source` has ended."""
    fds = array.array("i")
    try:
        data, ancdata, _, _ = source.recvmsg(65536, socket.CMSG_SPACE(MAX_FDS * fds.itemsize))
    except OSError:
        return False
    for level, kind, payload in ancdata:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    if not data and not fds:
        return False
    try:
        if fds:
            target.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)])
        else:
            target.sendall(data)
    except OSError:
        return False
    finally:
        for fd in fds:
            os.close(fd)
    return True


class Proxy:
    def __init__(self, compositor, path):
        self.compositor = compositor
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.lock = threading.Lock()
        self.pairs = []
        self.clients = 0

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                upstream.connect(self.compositor)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, upstream))
                self.clients += 1
            threading.Thread(target=self.relay, args=(client, upstream), daemon=True).start()

    def relay(self, client, upstream):
        selector = selectors.DefaultSelector()
        selector.register(client, selectors.EVENT_READ, upstream)
        selector.register(upstream, selectors.EVENT_READ, client)
        try:
            while True:
                for key, _ in selector.select():
                    if not pass_on(key.fileobj, key.data):
                        return
        except (OSError, ValueError):
            return
        finally:
            self.close(client, upstream)

    def close(self, client, upstream):
        with self.lock:
            if (client, upstream) in self.pairs:
                self.pairs.remove((client, upstream))
        for end in (client, upstream):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()

    def cut(self):
        with self.lock:
            pairs = list(self.pairs)
        for client, upstream in pairs:
            for end in (client, upstream):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def main():
    proxy = Proxy(sys.argv[1], sys.argv[2])
    threading.Thread(target=proxy.serve, daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "cut":
            proxy.cut()
            print("ok", flush=True)
        elif command == "clients":
            with proxy.lock:
                print(proxy.clients, flush=True)
        elif command == "quit":
            break
        else:
            print("error", flush=True)


if __name__ == "__main__":
    main()
