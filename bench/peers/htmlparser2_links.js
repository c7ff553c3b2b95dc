// Peer for bench/compare.sh: the links of saved pages with htmlparser2 and
// the WHATWG URL class, for the same seven tag/attribute pairs and the same
// BASE rule as `quenlaris extract`. One line of JSON per link on standard
// output; the count of links on standard error. bench/peers/warcio_links.js
// reads web archives with the same extraction (pageLinks).
//
// Usage: node htmlparser2_links.js MANIFEST  (lines of PAGE<TAB>URL)
'use strict';
const fs = require('fs');
const { Parser } = require('htmlparser2');

const PAIRS = [
  ['a', 'href'], ['img', 'src'], ['link', 'href'], ['script', 'src'],
  ['frame', 'src'], ['iframe', 'src'], ['area', 'href'],
];
const ATTRIBUTE_OF = new Map(PAIRS.map(([tag, attribute]) => [tag, attribute]));
const CRAWLABLE = new Set(['http:', 'https:', 'ftp:']);

// The BASE rule: a BASE HREF with a scheme is the base; one that starts with
// "/" or "." resolves against the page URL; any other gets "http://".
function pageBase(href, pageUrl) {
  if (href === undefined) return pageUrl;
  const value = href.trim();
  try {
    if (/^[A-Za-z][A-Za-z0-9+.-]*:/.test(value)) return new URL(value).href;
    if (value.startsWith('/') || value.startsWith('.')) return new URL(value, pageUrl).href;
    return new URL('http://' + value).href;
  } catch {
    return pageUrl;
  }
}

// The crawlable links of one page, grouped by link type, then in page
// order: [{url, value}, ...].
function pageLinks(html, pageUrl) {
  const found = PAIRS.map(() => []);
  let baseHref;
  const parser = new Parser({
    onopentag(name, attribs) {
      if (name === 'base' && baseHref === undefined && attribs.href !== undefined) {
        baseHref = attribs.href;
        return;
      }
      const attribute = ATTRIBUTE_OF.get(name);
      if (attribute === undefined) return;
      const value = attribs[attribute];
      if (value === undefined) return;
      const index = PAIRS.findIndex(([tag]) => tag === name);
      found[index].push(value);
    },
  }, { decodeEntities: true });
  parser.end(html);
  const base = pageBase(baseHref, pageUrl);
  const links = [];
  for (const values of found) {
    for (const raw of values) {
      const value = raw.trim();
      if (value === '') continue;
      let url;
      try {
        url = new URL(value, base);
      } catch {
        continue;
      }
      if (!CRAWLABLE.has(url.protocol)) continue;
      links.push({ url: url.href, value });
    }
  }
  return links;
}

function extract(file, pageUrl) {
  const links = pageLinks(fs.readFileSync(file, 'utf8'), pageUrl);
  const page = JSON.stringify(file);
  let out = '';
  for (const { url, value } of links) {
    out += `{"page":${page},"event":"AddLinkToQueue","sURL":${JSON.stringify(url)},` +
           `"sOrigValue":${JSON.stringify(value)}}\n`;
  }
  out += `{"page":${page},"event":"Done"}\n`;
  fs.writeSync(1, out);
  return links.length;
}

function main() {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: node htmlparser2_links.js MANIFEST\n');
    process.exit(2);
  }
  let links = 0;
  for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
    const fields = line.replace(/\r$/, '').split('\t');
    if (fields.length < 2) continue;
    links += extract(fields[0], fields[1]);
  }
  process.stderr.write(`links ${links}\n`);
}

module.exports = { pageLinks };
if (require.main === module) main();
