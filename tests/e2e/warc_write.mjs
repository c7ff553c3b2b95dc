// Writes web archive records with the warcio package, as a crawler that uses
// it would. Reads a JSON list of records on standard input and writes them,
// in order, to the file named by the first argument:
//   {"type": "response", "url": "...", "version": "WARC/1.0" | "WARC/1.1",
//    "statusline": "HTTP/1.1 200 OK", "httpHeaders": [[name, value], ...],
//    "warcHeaders": [[name, value], ...], "body": BASE64, "gzip": bool}
// A record without "url" keeps the WARC-Target-URI of its warcHeaders as
// written (warcio would otherwise rewrite it as a parsed URL).
// With NODE_PATH naming the node_modules folder warcio is installed in.
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";

const require = createRequire(import.meta.url);
const { WARCRecord, WARCSerializer } = require("warcio");

const records = JSON.parse(readFileSync(0, "utf8"));
const parts = [];
for (const spec of records) {
  const body = Buffer.from(spec.body || "", "base64");
  const record = await WARCRecord.create(
    {
      url: spec.url,
      date: spec.date || "2024-05-01T12:00:00Z",
      type: spec.type,
      warcVersion: spec.version || "WARC/1.1",
      statusline: spec.statusline || "HTTP/1.1 200 OK",
      httpHeaders: spec.httpHeaders || [],
      warcHeaders: spec.warcHeaders || [],
    },
    body.length ? [new Uint8Array(body)] : undefined,
  );
  parts.push(
    Buffer.from(await WARCSerializer.serialize(record, { gzip: !!spec.gzip })),
  );
}
writeFileSync(process.argv[2], Buffer.concat(parts));
