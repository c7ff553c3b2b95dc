#!/usr/bin/env python3
"""End-to-end check of a page of the largest size extract reads,
2,147,483,647 bytes, whose last tag ends in its last byte: the search
position behind that tag is one more than a signed 32-bit number holds, and
the tag's rel and the robots meta tag's content are read there.

Each run holds the whole page in memory (2 GiB), so the check runs only when
QUENLARIS_HUGE_PAGE_TEST=1 is set; otherwise it reports itself skipped
(exit code 77). The page file is sparse: it takes almost no disk.

Usage: huge_page_e2e.py QUENLARIS_BINARY [unittest arguments...]
"""
import os
import sys
import tempfile
import unittest

import cli_run
from cli_run import jsonl, run

SIZE = 2**31 - 1
URL = "http://e.test/p.html"


def write_page(path, head, tail):
    """A sparse page of SIZE bytes: `head`, NUL bytes, `tail` at the end."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(SIZE - len(tail))
        f.seek(SIZE - len(tail))
        f.write(tail)
    assert os.path.getsize(path) == SIZE


def extract(path, *options):
    status, out, err = run("extract", path, "--url", URL, "--jobs", "1",
                           *options, timeout=600)
    assert status == 0, (status, err)
    return jsonl(out)


class HugePageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.page = os.path.join(self.dir.name, "huge.html")

    def tearDown(self):
        self.dir.cleanup()

    def test_rel_of_a_tag_ending_in_the_last_byte(self):
        write_page(self.page, b"<a href=first.htm>",
                   b"<a href=mid.htm> <a rel=nofollow href=last.htm>")
        events = extract(self.page, "--rel", "--skip-nofollow", "--explain")
        queued = [e["sOrigValue"] for e in events
                  if e["event"] == "AddLinkToQueue"]
        rejected = [(e["sOrigValue"], e["reason"], e.get("rel"))
                    for e in events if e["event"] == "LinkRejected"]
        self.assertEqual(queued, ["first.htm", "mid.htm"])
        self.assertEqual(rejected, [("last.htm", "nofollow", "nofollow")])
        last = next(e for e in events if e["event"] == "LinkRejected")
        self.assertEqual((last["nStartPos"], last["nEndPos"]),
                         (SIZE - 8, SIZE - 1))
        self.assertEqual(events[-1]["event"], "Done")

    def test_robots_meta_tag_ending_in_the_last_byte(self):
        write_page(self.page, b"<a href=first.htm>",
                   b"<meta name=robots content=noindex>")
        events = extract(self.page, "--rel")
        self.assertEqual(events[-1]["event"], "Done")
        self.assertEqual(events[-1].get("robots"), "noindex")

    def test_value_running_to_the_last_byte(self):
        # A tag without ">": its value ends in the page's last byte.
        write_page(self.page, b"<a href=first.htm>", b"<a href=end.htm")
        events = extract(self.page)
        links = [(e["sOrigValue"], e["nStartPos"], e["nEndPos"])
                 for e in events if e["event"] == "AddLinkToQueue"]
        self.assertEqual(links, [("first.htm", 9, 17),
                                 ("end.htm", SIZE - 6, SIZE)])


if __name__ == "__main__":
    if os.environ.get("QUENLARIS_HUGE_PAGE_TEST") != "1":
        print("skipped: set QUENLARIS_HUGE_PAGE_TEST=1 (needs 2 GiB memory)")
        sys.exit(77)
    cli_run.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
