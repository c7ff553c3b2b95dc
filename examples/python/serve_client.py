#!/usr/bin/env python3
"""A host in Python: extracts the links of one page through `quenlaris serve`.
Usage: serve_client.py QUENLARIS PAGE URL"""
import json, subprocess, sys, urllib.parse

exe, page, url = sys.argv[1:4]
server = subprocess.Popen([exe, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

def call(method, **params):  # one JSON-RPC request and its answer
    server.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}) + "\n")
    server.stdin.flush()
    return json.loads(server.stdout.readline())["result"]

link_types = call("create", **{"class": "Collection"})
for tag, attribute in [("a", "href"), ("img", "src")]:
    link_type = call("create", **{"class": "LinkTypes"})
    call("set", object=link_type, name="sTag", value=tag)
    call("set", object=link_type, name="sAttribute", value=attribute)
    call("call", object=link_types, name="Add", args=[link_type])
extractor = call("create", **{"class": "CExtractLinks"})
# The component reads pages as Windows-1252 unless told otherwise; saved pages
# today are mostly UTF-8.
call("set", object=extractor, name="PageCodePage", value=65001)
call("advise", object=extractor, mode="async")
domain = urllib.parse.urlsplit(url).netloc
call("call", object=extractor, name="Extract",
     args=[page, url, link_types, False, False, False, 1, 0, domain, domain, False, False, False])
# Extract returns at once; the run's events follow as notifications.
while (event := json.loads(server.stdout.readline())["params"])["name"] == "AddLinkToQueue":
    print(event["args"]["nDepth"], event["args"]["sURL"])
print(event["name"], event["args"])
server.stdin.close()
sys.exit(server.wait() or (event["name"] != "Done"))
