#!/usr/bin/env python3
"""End-to-end tests of `quenlaris serve`: drives the binary as a host would.

Usage: protocol_e2e.py QUENLARIS DATA_DIR CASE
Each CASE is one CTest test; the script exits 0 when the case passes.
"""
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

QUENLARIS, DATA = sys.argv[1], sys.argv[2]
PAGE = os.path.join(DATA, "links.html")
URL = "http://example.test/index.html"
TIMEOUT = 20.0
AUTO = object()  # an id chosen by the host helper


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


class Host:
    """One host connection: JSON lines out, JSON lines in."""

    def __init__(self, reader, writer, proc=None):
        self.reader, self.writer, self.proc = reader, writer, proc
        self.buffer = b""
        self.next_id = 1
        self.backlog = []  # messages read while waiting for something else

    @staticmethod
    def spawn(*extra):
        proc = subprocess.Popen([QUENLARIS, "serve", *extra], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return Host(proc.stdout, proc.stdin, proc)

    @staticmethod
    def connect(path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.time() + TIMEOUT
        while True:
            try:
                sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        f = sock.makefile("rwb", buffering=0)
        host = Host(f, f)
        host.sock = sock
        return host

    def send_raw(self, data):
        self.writer.write(data)
        self.writer.flush()

    def send(self, message):
        self.send_raw(json.dumps(message).encode() + b"\n")

    def request(self, method, params=None, id=AUTO):
        if id is AUTO:
            id = self.next_id
            self.next_id += 1
        message = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return id

    def read_message(self):
        fd = self.reader.fileno()
        deadline = time.time() + TIMEOUT
        while b"\n" not in self.buffer:
            left = deadline - time.time()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                fail("timed out waiting for a message")
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        self.last_line = line
        return json.loads(line)

    def next(self):
        if self.backlog:
            return self.backlog.pop(0)
        message = self.read_message()
        check(message is not None, "the connection ended early")
        return message

    def response(self, id):
        """Reads until the response to `id`, keeping other messages."""
        kept = []
        while True:
            message = self.next()
            if "method" not in message and message.get("id") == id:
                self.backlog = kept + self.backlog
                return message
            kept.append(message)

    def call(self, method, params=None):
        message = self.response(self.request(method, params))
        check("error" not in message, "%s failed: %r" % (method, message))
        return message["result"]

    def answer(self, id, result):
        self.send({"jsonrpc": "2.0", "id": id, "result": result})

    def close_input(self):
        if self.proc:
            self.proc.stdin.close()
        else:
            self.sock.shutdown(socket.SHUT_WR)

    def rest(self):
        """Every message until the end of the output."""
        messages = list(self.backlog)
        self.backlog = []
        while True:
            message = self.read_message()
            if message is None:
                return messages
            messages.append(message)

    def finish(self):
        """Closes the input, waits for exit 0 and an empty standard error."""
        self.close_input()
        messages = self.rest()
        check(self.proc.wait(TIMEOUT) == 0, "exit status %r" % self.proc.returncode)
        err = self.proc.stderr.read()
        check(err == b"", "standard error not empty: %r" % err)
        return messages


def obj(n):
    return {"$object": n}


def new_link_types(host, pairs):
    links = host.call("create", {"class": "Collection"})
    for tag, attribute in pairs:
        lt = host.call("create", {"class": "LinkTypes"})
        host.call("set", {"object": lt, "name": "sTag", "value": tag})
        host.call("set", {"object": lt, "name": "sAttribute", "value": attribute})
        host.call("call", {"object": links, "name": "Add", "args": [lt]})
    return links


def extract_args(links, include_ftp=False, page=PAGE):
    return [page, URL, links, False, False, include_ftp, 1, 0,
            "example.test", "example.test", False, False, False]


def events_of(messages, source=None):
    return [m for m in messages if m.get("method") == "event" and
            (source is None or m["params"]["object"] == source)]


def case_sync_session():
    """Sync events: the host answers each one, changes sParentURL once, and
    serves a nested request of its own while the run waits for its answer."""
    host = Host.spawn()
    extractor = host.call("create", {"class": "CExtractLinks"})
    links = new_link_types(host, [("a", "href")])
    host.call("advise", {"object": extractor, "mode": "sync"})
    host.call("call", {"object": extractor, "name": "Extract",
                       "args": extract_args(links)})
    seen = []
    while True:
        message = host.next()
        check(message.get("method") == "event" and "id" in message,
              "expected a sync event request, got %r" % message)
        params = message["params"]
        seen.append(params)
        if params["name"] == "AddLinkToQueue" and len(seen) == 1:
            # Nested: the component serves this while it waits for us.
            count = host.call("call", {"object": links, "name": "Count", "args": []})
            check(count == 1, "nested Count gave %r" % count)
            host.answer(message["id"], {"args": {"sParentURL": "http://changed.test/"}})
        else:
            host.answer(message["id"], None)
        if params["name"] in ("Done", "Error"):
            break
    names = [p["name"] for p in seen]
    check(names == ["AddLinkToQueue", "AddLinkToQueue", "Done"], "events %r" % names)
    first, second, done = seen
    check(first["args"]["sURL"] == "http://example.test/one.html", repr(first))
    check(first["args"]["sParentURL"] == URL, repr(first))
    check(second["args"]["sURL"] == "http://example.test/two.html", repr(second))
    check(second["args"]["sParentURL"] == "http://changed.test/",
          "the by-reference change did not stay: %r" % second)
    check(second["args"]["nLinkLine"] == 4, repr(second))
    check(done["args"] == {"Links": [], "IsUnix": True}, repr(done))
    check(all(p["object"] == extractor for p in seen), "event source")
    check(host.finish() == [], "unexpected messages at the end")


def case_boolean_values():
    """bIncludeFtp is a Boolean: true, 1, -1 and any other non-zero number
    reach the run as True and admit the ftp link; false and 0 do not."""
    results = {}
    values = (True, 1, -1, 65536, False, 0)
    for value in values:
        host = Host.spawn()
        extractor = host.call("create", {"class": "CExtractLinks"})
        links = new_link_types(host, [("a", "href")])
        host.call("advise", {"object": extractor, "mode": "async"})
        host.call("call", {"object": extractor, "name": "Extract",
                           "args": extract_args(links, include_ftp=value)})
        events = events_of(host.finish())
        results[repr(value)] = [e["params"]["args"].get("sURL") for e in events
                                if e["params"]["name"] == "AddLinkToQueue"]
        check(events[-1]["params"]["name"] == "Done", repr(events))
    ftp = "ftp://example.test/f.zip"
    for value in values:
        check((ftp in results[repr(value)]) == (value != 0), repr(results))


def case_line_separators():
    """U+2028 and U+2029 leave the server escaped, so that a reader splitting
    lines on them still reads one message a line."""
    host = Host.spawn()
    lt = host.call("create", {"class": "LinkTypes"})
    tag = "a\u2028b\u2029c"
    host.call("set", {"object": lt, "name": "sTag", "value": tag})
    check(host.call("get", {"object": lt, "name": "sTag"}) == tag, "sTag")
    line = host.last_line
    check(b"\\u2028" in line and b"\\u2029" in line, repr(line))
    check("\u2028".encode() not in line and "\u2029".encode() not in line,
          repr(line))
    check(host.finish() == [], "unexpected messages at the end")


def case_keyed_lookup():
    """A keyed lookup answered through a host notification object; the key,
    a host object, comes back as the same {"$host": N}; both are released
    when the component lets go of them."""
    host = Host.spawn()
    client = host.call("create", {"class": "CAsyncDnsClient"})
    host.call("advise", {"object": client, "mode": "async"})
    host.call("set", {"object": client, "name": "NotificationObject",
                      "value": {"$host": 7}})
    check(host.call("call", {"object": client, "name": "StartKeyedLookup",
                             "args": ["10.0.0.1", {"$host": 8}]}) is None, "result")
    calls = []
    while len(calls) < 2:
        message = host.next()
        check(message.get("method") == "call" and "id" in message, repr(message))
        params = message["params"]
        calls.append(params)
        if len(calls) == 1:
            # Nested while the component waits: a request of our own.
            check(host.call("describe", {})["name"] == "Quenlaris", "nested")
        host.answer(message["id"], None)
    for params, address in zip(calls, ["10.0.0.1", ""]):
        check(params["object"] == {"$host": 7}, repr(params))
        check(params["name"] == "Finished", repr(params))
        check(params["args"] == [address, {"$host": 8}], repr(params))
    # Letting go of the notification object also empties the key.
    host.call("set", {"object": client, "name": "NotificationObject", "value": None})
    released = []
    for message in host.finish():
        if message.get("method") == "release":
            check("id" not in message, "release is a notification")
            released.append(message["params"]["object"]["$host"])
        else:
            fail("unexpected message %r" % message)
    check(sorted(released) == [7, 8], "released %r" % released)


def case_lookup_does_not_block():
    """A lookup waiting for a server that never answers does not hold up the
    connection: extraction calls and other lookups complete meanwhile, its
    DnsError comes when its timeout has passed, and a lookup still out when
    the input ends is reported before the process exits."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    server = "127.0.0.1:%d" % silent.getsockname()[1]
    host = Host.spawn()
    described = {c["name"]: c for c in host.call("describe", {})["classes"]}
    settings = {m["name"] for m in described["CAsyncDnsClient"]["settings"]}
    check({"Timeout", "Tries", "Servers", "Cache", "CacheSize", "Resolver"} <= settings,
          "settings %r" % settings)

    def client(timeout_ms):
        c = host.call("create", {"class": "CAsyncDnsClient"})
        host.call("advise", {"object": c, "mode": "async"})
        for name, value in (("Servers", server), ("Timeout", timeout_ms), ("Tries", 1)):
            host.call("set", {"object": c, "name": name, "value": value})
        check(host.call("get", {"object": c, "name": "Timeout"}) == timeout_ms, "Timeout")
        return c

    slow = client(1500)
    quick = client(1500)
    started = time.time()
    host.call("call", {"object": slow, "name": "StartLookup", "args": ["silent.test"]})
    host.call("call", {"object": quick, "name": "StartLookup", "args": ["10.0.0.9"]})
    extractor = host.call("create", {"class": "CExtractLinks"})
    host.call("advise", {"object": extractor, "mode": "async"})
    links = new_link_types(host, [("a", "href")])
    host.call("call", {"object": extractor, "name": "Extract", "args": extract_args(links)})
    seen = []
    while not any(e["params"]["name"] == "Done" for e in seen):
        message = host.next()
        if message.get("method") == "event":
            seen.append(message)
    check(time.time() - started < 1.5, "the extraction waited for the lookup")
    names = [(e["params"]["object"], e["params"]["name"]) for e in seen]
    check((quick, "Finished") in names, "the other lookup is held up: %r" % names)
    check((slow, "DnsError") not in names and (slow, "Finished") not in names,
          "the silent lookup ended early: %r" % names)
    silent.settimeout(TIMEOUT)
    check(silent.recv(512), "no query reached the silent server")

    while True:
        message = host.next()
        if message.get("method") == "event" and message["params"]["object"] == slow:
            break
    check(time.time() - started >= 1.5, "ended before its timeout")
    check(message["params"]["name"] == "DnsError" and message["params"]["args"] ==
          {"ErrorNumber": 11002, "ErrorString": "Host not found or server failed. Retry."},
          repr(message))

    # Out when the input ends: still reported, then the exit.
    last = client(300)
    host.call("call", {"object": last, "name": "StartLookup", "args": ["late.test"]})
    reported = [e for e in events_of(host.finish(), last)]
    check([e["params"]["name"] for e in reported] == ["DnsError"], repr(reported))
    silent.close()


def case_host_call_error():
    """A host object whose call fails: the lookup reports it as the failure
    of the host's call, and the connection goes on."""
    host = Host.spawn()
    client = host.call("create", {"class": "CAsyncDnsClient"})
    host.call("set", {"object": client, "name": "NotificationObject",
                      "value": {"$host": 1}})
    id = host.request("call", {"object": client, "name": "LookupIPAddress",
                               "args": ["10.0.0.2"]})
    answered = 0
    while True:
        message = host.next()
        if message.get("method") == "call":
            answered += 1
            host.send({"jsonrpc": "2.0", "id": message["id"],
                       "error": {"code": 1234, "message": "host says no"}})
            continue
        check(message.get("id") == id, repr(message))
        break
    check(answered >= 1, "no host call")
    # The closing notification call failed: LookupIPAddress ends with it.
    check(message.get("error", {}).get("data") == {"number": 1234}, repr(message))
    check(message["error"]["code"] == -32000, repr(message))
    check(message["error"]["message"] == "host says no", repr(message))
    check(host.call("describe", {})["name"] == "Quenlaris", "still serving")
    host.finish()


def case_errors():
    """Bad input gets the right error, and the connection goes on."""
    host = Host.spawn()
    lt = host.call("create", {"class": "LinkTypes"})
    coll = host.call("create", {"class": "Collection"})

    def error_of(params_or_raw, method=None):
        if method is None:
            host.send_raw(params_or_raw)
            message = host.next()
        else:
            message = host.response(host.request(method, params_or_raw, id="e"))
        check("error" in message, "no error for %r: %r" % (params_or_raw, message))
        return message

    # (raw line, expected code, expected id)
    raw_cases = [
        (b"not json\n", -32700, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":1,\n", -32700, None),
        (b"[" * 100000 + b"\n", -32700, None),
        (b"\"\\ud800\n", -32700, None),
        (b"[]\n", -32600, None),
        (b"42\n", -32600, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":{\"a\":1},\"method\":\"describe\"}\n", -32600, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"describe\"}\n", -32600, None),
        (b"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"describe\"}\n", -32600, None),
        (b"{\"id\":5,\"method\":\"describe\"}\n", -32600, 5),
        (b"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":7}\n", -32600, 6),
        (b"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"describe\",\"params\":[]}\n", -32602, 7),
        (b"{\"jsonrpc\":\"2.0\",\"id\":\"\\u00e9\",\"method\":\"frobnicate\"}\n", -32601, "\u00e9"),
    ]
    for raw, code, id in raw_cases:
        message = error_of(raw)
        check(message["error"]["code"] == code and message["id"] == id,
              "%r gave %r" % (raw[:60], message))

    bad = [
        ("create", {"class": "NoSuchClass"}, -32602),
        ("create", {"class": "PageLine"}, -32602),
        ("create", {"class": "IDnsNotify"}, -32602),
        ("create", {"class": 12}, -32602),
        ("get", {"object": {"$object": 999}, "name": "sTag"}, -32602),
        ("get", {"object": {"$host": 1}, "name": "sTag"}, -32602),
        ("get", {"object": "x", "name": "sTag"}, -32602),
        ("get", {"object": lt, "name": "sNoSuch"}, -32602),
        ("get", {"object": lt}, -32602),
        ("set", {"object": lt, "name": "sTag"}, -32602),
        ("set", {"object": lt, "name": "sTag", "value": {"weird": 1}}, -32602),
        ("set", {"object": lt, "name": "sTag", "value": {"$object": 999}}, -32602),
        ("call", {"object": coll, "name": "Add", "args": []}, -32602),
        ("call", {"object": coll, "name": "Add", "args": [1, 2, 3]}, -32602),
        ("call", {"object": coll, "name": "Add", "args": "x"}, -32602),
        ("call", {"object": coll, "name": "Item", "args": [{"$missing": True}]}, -32602),
        ("call", {"object": coll, "name": "Item", "args": [1e300]}, -32000),
        ("call", {"object": coll, "name": "Item", "args": [1]}, -32000),
        ("advise", {"object": lt, "mode": "async"}, -32602),
        ("advise", {"object": lt, "mode": "loud"}, -32602),
        ("release", {"object": {"$object": 999}}, -32602),
        ("shutdown!", {}, -32601),
    ]
    for method, params, code in bad:
        message = error_of(params, method)
        check(message["error"]["code"] == code and message["id"] == "e",
              "%s %r gave %r" % (method, params, message))

    # Ids of every JSON type come back as they were sent.
    for id in [0, -1, 2**62, 1.5, "s", "", None]:
        message = host.response(host.request("describe", {}, id=id))
        check(message["id"] == id and "result" in message, "id %r: %r" % (id, message))

    # Values: huge numbers, deep arrays, lone surrogates survive the trip.
    for value, expected in [
        ("\ud800x\udfff", "\ud800x\udfff"),
        ("\U0001F600", "\U0001F600"),
        (12345678901234567890123, "1.2345678901234568E+22"),
        (2**31, "2147483648"),
        (True, "True"),
    ]:
        host.call("set", {"object": lt, "name": "sTag", "value": value})
        got = host.call("get", {"object": lt, "name": "sTag"})
        check(got == expected, "%r came back as %r" % (value, got))
    # A number beyond every range is a Double: infinity, which converts to
    # the string "inf"-like text or fails cleanly; either way an answer.
    host.send_raw(b'{"jsonrpc":"2.0","id":"big","method":"call","params":{"object":'
                  b'{"$object":%d},"name":"Item","args":[1e999]}}\n' % coll["$object"])
    message = host.response("big")
    check(message["error"]["data"] == {"number": 6}, "1e999: %r" % message)
    nested = [[[[[1]]]]]
    host.call("call", {"object": coll, "name": "Add", "args": [nested]})
    check(host.call("call", {"object": coll, "name": "Item", "args": [1]}) == nested,
          "nested array")

    # An answer to no request, and a notification, get no response.
    host.send({"jsonrpc": "2.0", "id": 4242, "result": None})
    host.send({"jsonrpc": "2.0", "method": "describe"})
    host.send({"jsonrpc": "2.0", "method": "nosuch"})

    # A message longer than the limit is skipped and answered with an error.
    host.send_raw(b'{"jsonrpc":"2.0","id":"long","method":"describe","params":{"x":"' +
                  b"a" * (17 * 1024 * 1024) + b'"}}\n')
    message = host.next()
    check(message["id"] is None and message["error"]["code"] == -32600,
          "long line: %r" % message)

    check(host.call("get", {"object": lt, "name": "sTag"}) is not None, "alive")
    check(host.finish() == [], "no further messages")


def case_batch():
    """A batch is answered by one array in the members' order; notifications
    in it get nothing, and a batch of notifications no line at all."""
    host = Host.spawn()

    def member(id, method, params):
        return {"jsonrpc": "2.0", "id": id, "method": method, "params": params}

    host.send([member(1, "create", {"class": "Collection"}),
               {"jsonrpc": "2.0", "method": "create", "params": {"class": "LinkTypes"}},
               member("lt", "create", {"class": "LinkTypes"}),
               member(3, "frobnicate", {}),
               {"jsonrpc": "2.0", "id": 4},
               7])
    answers = host.next()
    check(isinstance(answers, list), "not an array: %r" % answers)
    check([a["id"] for a in answers] == [1, "lt", 3, 4, None], "ids: %r" % answers)
    check(answers[0]["result"] == {"$object": 1} and answers[1]["result"] == {"$object": 3},
          "results: %r" % answers)
    check([a.get("error", {}).get("code") for a in answers[2:]] == [-32601, -32600, -32600],
          "errors: %r" % answers)

    # Set up through the objects of the first batch, in one more batch.
    host.send([member(5, "set", {"object": {"$object": 3}, "name": "sTag", "value": "a"}),
               member(6, "call", {"object": {"$object": 1}, "name": "Add",
                                  "args": [{"$object": 3}]}),
               member(7, "call", {"object": {"$object": 1}, "name": "Count"})])
    check([a["result"] for a in host.next()] == [None, None, 1], "set-up batch")

    host.send([{"jsonrpc": "2.0", "method": "describe"}])
    host.send_raw(b"[1,[]]\n")
    check(host.next() == [{"jsonrpc": "2.0", "id": None, "error": {
        "code": -32600, "message": "Invalid Request: not an object"}}] * 2,
        "non-objects; or the notifications' batch was answered")
    for raw, code in [(b"[]\n", -32600), (b'[{"jsonrpc":"2.0","id":8,"method":"describe"},\n', -32700)]:
        host.send_raw(raw)
        message = host.next()
        check(isinstance(message, dict) and message["id"] is None
              and message["error"]["code"] == code, "%r gave %r" % (raw, message))
    host.finish()


def case_end_of_input():
    """The input ends with work still queued: its events are still written,
    then the process exits 0. In sync mode the events come as requests that
    nobody can answer any more; the run goes on."""
    for mode in ("async", "sync"):
        host = Host.spawn()
        for n in range(1, 4):
            host.request("create", {"class": "CExtractLinks"})
        host.request("create", {"class": "Collection"})
        host.request("create", {"class": "LinkTypes"})
        host.request("set", {"object": obj(5), "name": "sTag", "value": "a"})
        host.request("set", {"object": obj(5), "name": "sAttribute", "value": "href"})
        host.request("call", {"object": obj(4), "name": "Add", "args": [obj(5)]})
        for n in range(1, 4):
            host.request("advise", {"object": obj(n), "mode": mode})
            host.request("call", {"object": obj(n), "name": "Extract",
                                  "args": extract_args(obj(4))})
            host.request("release", {"object": obj(n)})
        messages = host.finish()
        responses = [m for m in messages if "method" not in m]
        check(len(responses) == 17 and all("result" in m for m in responses),
              "%s: responses %r" % (mode, responses))
        done = [e["params"]["object"] for e in events_of(messages)
                if e["params"]["name"] == "Done"]
        # Runs yield to the loop once per link, so a later run may start,
        # nested, inside an earlier one: every run ends, in some order.
        check(sorted(d["$object"] for d in done) == [1, 2, 3],
              "%s: Done from %r" % (mode, done))
        check(len(events_of(messages)) == 9, "%s: events" % mode)


def case_interactive_output():
    """Output waits in the server only while it works: with its input still
    open, the host gets each answer and every event of a run (far more than
    one write's worth) without sending anything more, then an answer again."""
    links_in_page = 1500
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "many.html")
        with open(page, "w") as f:
            f.write("<html><body>\n")
            for i in range(links_in_page):
                f.write('<a href="page-%d.html?\x7f=%s">%d</a>\n' % (i, "x" * 40, i))
            f.write("</body></html>\n")
        host = Host.spawn()
        extractor = host.call("create", {"class": "CExtractLinks"})
        links = new_link_types(host, [("a", "href")])
        host.call("advise", {"object": extractor, "mode": "async"})
        for run in range(2):
            # The second time two runs are asked for before any answer is read.
            ids = [host.request("call", {"object": extractor, "name": "Extract",
                                         "args": extract_args(links, page=page)})
                   for _ in range(1 + run)]
            for id in ids:
                check("result" in host.response(id), "Extract failed")
            events = []
            while sum(1 for e in events if e["params"]["name"] == "Done") < len(ids):
                message = host.next()
                check(message.get("method") == "event", repr(message))
                events.append(message)
            urls = [e["params"]["args"]["sURL"] for e in events
                    if e["params"]["name"] == "AddLinkToQueue"]
            check(len(urls) == links_in_page * len(ids), "%d links" % len(urls))
            check(urls[0] == "http://example.test/page-0.html?\x7f=" + "x" * 40,
                  repr(urls[0]))
            check(host.call("get", {"object": links, "name": "Count"}) == 1, "Count")
        check(host.finish() == [], "unexpected messages at the end")


def case_shutdown():
    """shutdown: answered, queued work finished, exit 0 with input open."""
    host = Host.spawn()
    client = host.call("create", {"class": "CAsyncDnsClient"})
    host.call("advise", {"object": client, "mode": "async"})
    host.call("call", {"object": client, "name": "StartLookup", "args": [""]})
    check(host.call("shutdown", {}) is None, "shutdown result")
    messages = host.rest()
    check(host.proc.wait(TIMEOUT) == 0, "exit status")
    names = [(m["params"]["name"], m["params"]["args"]) for m in events_of(messages)]
    check(names == [("DnsError", {"ErrorNumber": -21001,
                                  "ErrorString": "No domain name specified."})],
          repr(names))


def case_describe():
    """describe answers the type library that `quenlaris describe` prints."""
    host = Host.spawn()
    library = host.call("describe", {})
    printed = json.loads(subprocess.run([QUENLARIS, "describe"], check=True,
                                        capture_output=True).stdout)
    check(library == printed, "describe differs from the printed library")
    check(library["name"] == "Quenlaris" and library["lcid"] == 0x409, "library")
    classes = {c["name"]: c["creatable"] for c in library["classes"]}
    check(classes == {"CAsyncDnsClient": True, "CExtractLinks": True,
                      "LinkTypes": True, "PageLine": False, "IDnsNotify": False},
          repr(classes))
    host.finish()


def case_listen_two_hosts():
    """Two hosts on one socket at once: each has its own objects and its own
    numbering, and neither sees the other's objects."""
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "q.sock")
    proc = subprocess.Popen([QUENLARIS, "serve", "--listen", "unix:" + path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        a, b = Host.connect(path), Host.connect(path)
        ea = a.call("create", {"class": "CExtractLinks"})
        eb = b.call("create", {"class": "CExtractLinks"})
        check(ea == eb == obj(1), "numbers are per connection: %r %r" % (ea, eb))
        la = new_link_types(a, [("a", "href")])
        message = b.response(b.request("get", {"object": la, "name": "Count"}))
        check(message["error"]["code"] == -32602, "b sees a's object: %r" % message)
        lb = new_link_types(b, [("a", "href")])
        a.call("advise", {"object": ea, "mode": "sync"})
        b.call("advise", {"object": eb, "mode": "async"})
        a.call("call", {"object": ea, "name": "Extract", "args": extract_args(la)})
        b.call("call", {"object": eb, "name": "Extract", "args": extract_args(lb)})
        # a holds its run in a sync event while b's run completes.
        first = a.next()
        check(first["method"] == "event" and "id" in first, repr(first))
        b_events = []
        while not b_events or b_events[-1]["params"]["name"] != "Done":
            b_events.append(b.next())
        check(len(b_events) == 3, repr(b_events))
        a.answer(first["id"], None)
        while True:
            message = a.next()
            a.answer(message["id"], None)
            if message["params"]["name"] == "Done":
                break
        a.call("shutdown", {})
        a.close_input()
        b.close_input()
        check(a.rest() == [] and b.rest() == [], "trailing messages")
        check(proc.wait(TIMEOUT) == 0, "exit status %r" % proc.returncode)
        check(not os.path.exists(path), "the socket file is left behind")
        check(proc.stdout.read() == b"" and proc.stderr.read() == b"", "output")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    CASES[sys.argv[3]]()
    print("ok")
