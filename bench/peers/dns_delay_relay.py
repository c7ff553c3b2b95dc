#!/usr/bin/env python3
"""A DNS relay that hands each answer back a fixed time late, as a distant
server would: the benchmark's stand-in for network latency (the kernel here
has no netem).

Usage: dns_delay_relay.py ADDRESS PORT UPSTREAM_ADDRESS UPSTREAM_PORT DELAY_MS
Every UDP query is forwarded at once under an identifier of the relay's own
(so clients cannot collide); the upstream's answer goes back to its client
with the client's identifier DELAY_MS after the query arrived.
"""
import heapq
import selectors
import socket
import sys
import time


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    upstream = (sys.argv[3], int(sys.argv[4]))
    delay = int(sys.argv[5]) / 1000.0
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    front.bind((address, port))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    back.connect(upstream)
    front.setblocking(False)
    back.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(front, selectors.EVENT_READ, "front")
    selector.register(back, selectors.EVENT_READ, "back")

    pending = {}  # relay id -> (client id bytes, client address, arrival)
    next_id = 0
    due = []  # (send time, sequence, packet, client address)
    sequence = 0
    while True:
        timeout = None
        if due:
            timeout = max(0.0, due[0][0] - time.monotonic())
        for key, _ in selector.select(timeout):
            sock = key.fileobj
            while True:
                try:
                    packet, peer = sock.recvfrom(65535)
                except BlockingIOError:
                    break
                if len(packet) < 12:
                    continue
                if key.data == "front":
                    relay_id = next_id
                    next_id = (next_id + 1) & 0xFFFF
                    pending[relay_id] = (packet[0:2], peer, time.monotonic())
                    back.send(relay_id.to_bytes(2, "big") + packet[2:])
                else:
                    entry = pending.pop(int.from_bytes(packet[0:2], "big"), None)
                    if entry is None:
                        continue
                    client_id, client, arrival = entry
                    sequence += 1
                    heapq.heappush(due, (arrival + delay, sequence,
                                         client_id + packet[2:], client))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, packet, client = heapq.heappop(due)
            try:
                front.sendto(packet, client)
            except OSError:
                pass


if __name__ == "__main__":
    main()
