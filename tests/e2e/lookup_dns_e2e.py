#!/usr/bin/env python3
"""quenlaris lookup against real DNS servers in a network namespace of the
test's own (see dns_namespace.py): many names at once, the errors a crawler
must tell apart, failover, truncated answers and the answer cache.

Usage: lookup_dns_e2e.py QUENLARIS_BINARY [unittest arguments...]
Exits 77 (skipped) where no namespace can be made: not root, no ip, no
dnsmasq.
"""
import collections
import re
import sys
import time
import unittest

from cli_run import jsonl
from dns_namespace import DnsNamespace, Unavailable, bulk_address, bulk_name

BINARY = None
NS = None
BULK = 10000
SILENT = "127.0.0.2"  # reads every query, answers none
SERVFAIL = "127.0.0.3"
REFUSED = "127.0.0.4"
# One name with more addresses than a UDP answer holds.
BIG = ["198.19.%d.%d" % (250 + i // 200, i % 200) for i in range(600)]


def start_servers():
    global NS
    hosts = [("203.0.113.10", "one.test")]
    hosts += [("203.0.113.%d" % (20 + i), "cached%d.test" % i) for i in range(4)]
    hosts += [(address, "big.test") for address in BIG]
    NS = DnsNamespace(hosts=hosts, bulk=BULK)
    NS.__enter__()
    NS.responder(SILENT, "silent")
    NS.responder(SERVFAIL, "rcode", "2")
    NS.responder(REFUSED, "rcode", "5")


def lookup(*args, stdin=None, timeout=120):
    """Runs quenlaris lookup in the namespace: (status, lines as dicts,
    standard error, seconds)."""
    start = time.monotonic()
    done = NS.run([BINARY, "lookup", *args], input=stdin, capture_output=True,
                  text=True, timeout=timeout)
    seconds = time.monotonic() - start
    lines = jsonl(done.stdout)
    return done.returncode, lines, done.stderr, seconds


def queries(name):
    """dnsmasq's count of A queries for NAME, once its log has settled."""
    count = -1
    for _ in range(50):
        now = NS.queries(name)
        if now == count:
            return now
        count = now
        time.sleep(0.05)
    return count


class ManyNamesTest(unittest.TestCase):
    def test_ten_thousand_names_resolve_in_input_order(self):
        names = "".join(bulk_name(i) + "\n" for i in range(BULK))
        # dnsmasq drops queries when a loaded machine keeps it from reading
        # its socket (the system's default receive buffer holds about 256),
        # and a lost query is sent again after the timeout; more tries keep
        # the outcome from depending on the machine's load, and every name
        # must still come back with its own address.
        status, lines, err, _ = lookup("--file", "-", "--concurrency", "256",
                                       "--tries", "4", stdin=names)
        self.assertEqual(len(lines), BULK)
        wrong = [(i, line) for i, line in enumerate(lines)
                 if line["name"] != bulk_name(i)
                 or line.get("sIPAddress") != bulk_address(i)
                 or line["outcome"] != "address"]
        self.assertEqual(wrong[:3], [], "%d wrong, outcomes %s" % (
            len(wrong), collections.Counter(line["outcome"] for _, line in wrong)))
        self.assertEqual(status, 0, err)
        self.assertTrue(all(line["ms"] >= 0 for line in lines))

    def test_completion_order_gives_every_name_once(self):
        names = [bulk_name(i) for i in range(0, BULK, 97)] + ["missing.test"]
        status, lines, _, _ = lookup("--order", "completion", *names)
        self.assertEqual(status, 1)
        self.assertEqual(sorted(line["name"] for line in lines), sorted(names))


class ErrorsTest(unittest.TestCase):
    def test_no_such_name_and_the_empty_name_keep_their_numbers(self):
        status, lines, _, _ = lookup("missing.test", "", "one.test")
        self.assertEqual(status, 1)
        for line in lines:
            del line["ms"]
        self.assertEqual(lines, [
            {"name": "missing.test", "outcome": "not-found",
             "ErrorNumber": 11001, "ErrorString": "Host not found."},
            {"name": "", "outcome": "empty-name", "ErrorNumber": -21001,
             "ErrorString": "No domain name specified."},
            {"name": "one.test", "outcome": "address",
             "sIPAddress": "203.0.113.10"},
        ])

    def test_the_system_resolver_gives_the_same_lines(self):
        status, lines, _, _ = lookup("--resolver", "system", "one.test",
                                     "missing.test", "")
        self.assertEqual(status, 1)
        self.assertEqual([(line["outcome"], line.get("sIPAddress"),
                           line.get("ErrorNumber")) for line in lines],
                         [("address", "203.0.113.10", None),
                          ("not-found", None, 11001),
                          ("empty-name", None, -21001)])

    def test_a_single_name_still_prints_its_events(self):
        cases = [
            ("missing.test", 1, {"name": "missing.test", "event": "DnsError",
                                 "ErrorNumber": 11001,
                                 "ErrorString": "Host not found."}),
            ("one.test", 0, {"name": "one.test", "event": "Finished",
                             "sIPAddress": "203.0.113.10"}),
        ]
        for name, want_status, want in cases:
            with self.subTest(name=name):
                status, lines, _, _ = lookup(name)
                self.assertEqual((status, lines), (want_status, [want]))

    def test_a_silent_server_times_out_not_as_a_missing_name(self):
        # One try waits 300 ms; two tries of a silent server cost about
        # 0.6 s (up to twice that where each retry waits longer).
        status, lines, _, seconds = lookup(
            "--server", SILENT, "--timeout", "300", "--tries", "2",
            "--concurrency", "1", "dead.test")
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0]["outcome"], "timeout")
        self.assertEqual(lines[0]["ErrorNumber"], 11002)
        self.assertNotEqual(lines[0]["ErrorNumber"], 11001)
        self.assertGreaterEqual(lines[0]["ms"], 500)
        self.assertLess(seconds, 5)

    def test_a_thousand_silent_lookups_end_together(self):
        names = "".join("dead%d.test\n" % i for i in range(1000))
        status, lines, _, seconds = lookup(
            "--server", SILENT, "--timeout", "300", "--tries", "2",
            "--concurrency", "1000", "--file", "-", stdin=names)
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 1000)
        self.assertEqual({line["outcome"] for line in lines}, {"timeout"})
        self.assertGreaterEqual(min(line["ms"] for line in lines), 500)
        # Serially they would take 600 s or more.
        self.assertLess(seconds, 10)


class ServersTest(unittest.TestCase):
    def test_a_failing_first_server_is_passed_over(self):
        for first, why in [(SERVFAIL, "SERVFAIL"), (REFUSED, "REFUSED")]:
            with self.subTest(why=why):
                status, lines, err, _ = lookup(
                    "--server", first, "--server", "127.0.0.1",
                    "--concurrency", "1", "one.test")
                self.assertEqual(status, 0, err)
                self.assertEqual(lines[0]["sIPAddress"], "203.0.113.10")

    def test_a_truncated_answer_is_asked_again_over_tcp(self):
        status, lines, err, _ = lookup("--concurrency", "1", "big.test")
        self.assertEqual(status, 0, err)
        self.assertIn(lines[0]["sIPAddress"], BIG)
        # dnsmasq answers TCP from a child process: the query logged by a
        # process other than the one that started came over TCP.
        log = NS.log_text()
        main_pid = re.search(r"dnsmasq\[(\d+)\]: started", log).group(1)
        tcp = [line for line in log.splitlines()
               if "query[A] big.test from" in line
               and "dnsmasq[%s]" % main_pid not in line]
        self.assertTrue(tcp, log[-2000:])


class CacheTest(unittest.TestCase):
    def test_a_name_asked_again_is_answered_without_a_query(self):
        cases = [
            ("cached0.test", [], 1, "the second answer comes from the cache"),
            ("cached1.test", ["--no-cache"], 2, "without the cache, two"),
        ]
        for name, flags, want, why in cases:
            with self.subTest(why=why):
                status, lines, _, _ = lookup("--concurrency", "1", *flags,
                                             name, name)
                self.assertEqual(status, 0)
                self.assertEqual(len(lines), 2)
                self.assertEqual(queries(name), want)

    def test_a_name_asked_a_hundred_times_at_once_sends_one_query(self):
        status, lines, _, _ = lookup(*["cached2.test"] * 100)
        self.assertEqual(status, 0)
        self.assertEqual({line["sIPAddress"] for line in lines},
                         {"203.0.113.22"})
        self.assertEqual(len(lines), 100)
        self.assertEqual(queries("cached2.test"), 1)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    try:
        start_servers()
    except Unavailable as why:
        print("SKIPPED:", why)
        sys.exit(77)
    try:
        result = unittest.main(exit=False).result
    finally:
        NS.close()
    sys.exit(0 if result.wasSuccessful() else 1)
