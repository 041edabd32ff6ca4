#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A TCP relay on 127.0.0.1 in front of a server on 127.0.0.1 that holds what passes each
# way: every piece for a delay of its own, drawn anew from MS +- JITTER, never overtaking
# the piece before it; a close follows the last piece the same way. The kernel here has
# no netem. Prints its port, then relays until killed.
#   delay_relay.py SERVER-PORT OUT-MS BACK-MS [JITTER-MS]
#   (out: towards the server; back: towards the client)
import random
import socket
import sys
import threading
import time


def carry(source, target, delay_ms, jitter_ms):
    queue = []
    ready = threading.Condition()

    def send():
        while True:
            with ready:
                while not queue:
                    ready.wait()
                due, data = queue.pop(0)
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if data is None:
                    target.shutdown(socket.SHUT_WR)
                    return
                target.sendall(data)
            except OSError:
                return

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    last_due = 0.0
    while True:
        try:
            data = source.recv(65536)
        except OSError:
            data = b""
        now = time.monotonic()
        delay = (delay_ms + random.uniform(-jitter_ms, jitter_ms)) / 1000
        last_due = max(now + delay, last_due)
        with ready:
            queue.append((last_due, data or None))
            ready.notify()
        if not data:
            break
    sender.join()


def relay(client, server_port, out_ms, back_ms, jitter_ms):
    with client, socket.create_connection(("127.0.0.1", server_port)) as server:
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        back = threading.Thread(target=carry, args=(server, client, back_ms, jitter_ms), daemon=True)
        back.start()
        carry(client, server, out_ms, jitter_ms)
        back.join()


def main():
    server_port, out_ms, back_ms = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    jitter_ms = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, server_port, out_ms, back_ms, jitter_ms),
                         daemon=True).start()


if __name__ == "__main__":
    main()
