// Peer for bench/compare.sh's web-archive case: npm's warcio reads the
// records of WARC files (gzip members inflated, bodies de-chunked and their
// Content-Encoding removed), and htmlparser2 with the WHATWG URL class finds
// the links of every HTML page among them, exactly as htmlparser2_links.js
// does for page files: the same seven tag/attribute pairs, the same BASE
// rule, each record's target URI as the page URL. One line of JSON per link
// on standard output; the counts of records, pages and links on standard
// error.
//
// Usage: node warcio_links.js FILE.warc[.gz]...
'use strict';
const fs = require('fs');
const { WARCParser } = require('warcio');
const { pageLinks } = require('./htmlparser2_links.js');

const HTML_TYPES = new Set(['text/html', 'application/xhtml+xml']);

function mediaType(contentType) {
  return (contentType || '').split(';')[0].trim().toLowerCase();
}

// Response records with an HTML payload, and resource records of those
// types, are pages; every other record is passed over.
function isPage(record) {
  if (record.warcType === 'response') {
    return record.httpHeaders !== null &&
           HTML_TYPES.has(mediaType(record.httpHeaders.headers.get('Content-Type')));
  }
  return record.warcType === 'resource' && HTML_TYPES.has(mediaType(record.warcContentType));
}

async function readArchive(file, counts) {
  const parser = new WARCParser(fs.createReadStream(file));
  for await (const record of parser) {
    ++counts.records;
    if (!isPage(record)) continue;
    ++counts.pages;
    const html = await record.contentText();
    const uri = record.warcTargetURI || '';
    const tag = `{"record":{"offset":${parser.offset},` +
                `"id":${JSON.stringify(record.warcHeader('WARC-Record-ID') || '')},` +
                `"uri":${JSON.stringify(uri)}}`;
    let out = '';
    for (const { url, value } of pageLinks(html, uri)) {
      out += `${tag},"event":"AddLinkToQueue","sURL":${JSON.stringify(url)},` +
             `"sOrigValue":${JSON.stringify(value)}}\n`;
      ++counts.links;
    }
    out += `${tag},"event":"Done"}\n`;
    fs.writeSync(1, out);
  }
}

async function main() {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    process.stderr.write('usage: node warcio_links.js FILE.warc[.gz]...\n');
    process.exit(2);
  }
  const counts = { records: 0, pages: 0, links: 0 };
  for (const file of files) await readArchive(file, counts);
  process.stderr.write(`records ${counts.records} pages ${counts.pages} links ${counts.links}\n`);
}

main().catch((error) => {
  process.stderr.write(`warcio_links.js: ${error.message}\n`);
  process.exit(2);
});
