#!/usr/bin/env python3
"""A DNS server that answers every query with one chosen response code.

The resolver tests need a server that fails (SERVFAIL by default); the test
DNS server forwards one domain here. Usage: servfail_responder.py ADDRESS PORT [RCODE]
"""
import socket
import sys


def question_end(query):
    """Offset just past the first question, or None if the query is cut short."""
    pos = 12
    while pos < len(query):
        length = query[pos]
        if length == 0:
            end = pos + 1 + 4  # root label, then type and class
            return end if end <= len(query) else None
        if length & 0xC0:  # no compression pointers in a question we accept
            return None
        pos += 1 + length
    return None


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    rcode = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    while True:
        query, peer = sock.recvfrom(4096)
        if len(query) < 12 or query[2] & 0x80:
            continue  # not a query
        qdcount = int.from_bytes(query[4:6], "big")
        end = question_end(query) if qdcount == 1 else None
        question = query[12:end] if end else b""
        flags = bytes([0x80 | (query[2] & 0x79), 0x80 | (rcode & 0x0F)])
        counts = (1 if end else 0).to_bytes(2, "big") + bytes(6)
        sock.sendto(query[0:2] + flags + counts + question, peer)


if __name__ == "__main__":
    main()
