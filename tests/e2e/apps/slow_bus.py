#!/usr/bin/python3
"""A session bus slow to answer, as on a loaded machine: a Unix socket at LISTEN that passes
every connection on to the bus socket at BUS, holding the bus's first bytes to each connection
back DELAY seconds. Run it as the bus's user (the bus checks who connects). It prints "ready"
once it listens and ends at the end of its standard input.

  slow_bus.py LISTEN BUS DELAY"""

import os
import select
import socket
import sys
import threading
import time


def relay(client, target, delay):
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        bus.connect(target)
        held = True
        while True:
            for ready in select.select([client, bus], [], [])[0]:
                data = ready.recv(65536)
                if not data:
                    return
                if ready is bus and held:
                    time.sleep(delay)
                    held = False
                (bus if ready is client else client).sendall(data)
    except OSError:
        return
    finally:
        bus.close()
        client.close()


def main():
    listen, target, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(listen)
    server.listen(16)

    def accept():
        while True:
            client, _ = server.accept()
            threading.Thread(target=relay, args=(client, target, delay), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()
    os.unlink(listen)


if __name__ == "__main__":
    main()
