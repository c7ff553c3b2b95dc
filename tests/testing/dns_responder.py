#!/usr/bin/env python3
"""A DNS server for the lookup and resolver tests that misbehaves on purpose.

Usage: dns_responder.py ADDRESS PORT silent
       dns_responder.py ADDRESS PORT rcode CODE
silent reads every query and answers none; rcode answers every query with
the question echoed, no records and response code CODE (2 SERVFAIL,
5 REFUSED). UDP only.
"""
import socket
import sys


def question_end(query):
    """Offset just past the first question, or None if it is cut short."""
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


def answer(query, rcode):
    if len(query) < 12 or query[2] & 0x80:
        return None  # not a query
    end = question_end(query) if query[4:6] == b"\x00\x01" else None
    question = query[12:end] if end else b""
    flags = bytes([0x80 | (query[2] & 0x79), 0x80 | (rcode & 0x0F)])
    counts = (1 if end else 0).to_bytes(2, "big") + bytes(6)
    return query[0:2] + flags + counts + question


def main():
    address, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rcode = int(sys.argv[4]) if mode == "rcode" else None
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind((address, port))
    while True:
        query, peer = sock.recvfrom(4096)
        if rcode is None:
            continue
        reply = answer(query, rcode)
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
