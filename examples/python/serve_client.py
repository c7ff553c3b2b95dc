#!/usr/bin/env python3
"""A host in Python: extracts the links of one page through `quenlaris serve`.
Usage: serve_client.py QUENLARIS PAGE URL"""
import json, subprocess, sys, urllib.parse

exe, page, url = sys.argv[1:4]
server = subprocess.Popen([exe, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def batch(*requests):  # many requests in one round trip: one array of answers
    server.stdin.write(json.dumps([{"jsonrpc": "2.0", "id": i, "method": method, "params": params}
                                   for i, (method, params) in enumerate(requests)]) + "\n")
    server.stdin.flush()
    answers = sorted(json.loads(server.stdout.readline()), key=lambda answer: answer["id"])
    if failed := [answer["error"] for answer in answers if "error" in answer]:
        sys.exit("request failed: %s" % failed)
    return [answer["result"] for answer in answers]

link_specs = [("a", "href"), ("img", "src")]
# First round trip: every object at once.
link_types, *types, extractor = batch(("create", {"class": "Collection"}),
                                      *[("create", {"class": "LinkTypes"})] * len(link_specs),
                                      ("create", {"class": "CExtractLinks"}))
# Second round trip: the link types and the extractor set up, and the run started.
setup = []
for link_type, (tag, attribute) in zip(types, link_specs):
    setup += [("set", {"object": link_type, "name": "sTag", "value": tag}),
              ("set", {"object": link_type, "name": "sAttribute", "value": attribute}),
              ("call", {"object": link_types, "name": "Add", "args": [link_type]})]
domain = urllib.parse.urlsplit(url).netloc
batch(*setup,
      # The component reads pages as Windows-1252 unless told otherwise; saved
      # pages today are mostly UTF-8.
      ("set", {"object": extractor, "name": "PageCodePage", "value": 65001}),
      ("advise", {"object": extractor, "mode": "async"}),
      ("call", {"object": extractor, "name": "Extract", "args": [
          page, url, link_types, False, False, False, 1, 0, domain, domain, False, False, False]}))
# Extract returns at once; the run's events follow the batch's answers as notifications.
while (event := json.loads(server.stdout.readline())["params"])["name"] == "AddLinkToQueue":
    print(event["args"]["nDepth"], event["args"]["sURL"])
print(event["name"], event["args"])
server.stdin.close()
sys.exit(server.wait() or (event["name"] != "Done"))
