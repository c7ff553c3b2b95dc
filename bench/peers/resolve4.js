// Node's resolver (c-ares inside Node): the names of a file (one a line),
// CONCURRENCY dns.promises.resolve4 calls out at once, one line per name on
// standard output, "NAME<TAB>ADDRESS" or "NAME<TAB>-" (the first address, in
// the order the names end). A peer of `quenlaris lookup` in the resolver
// benchmark. The servers are those of /etc/resolv.conf, as for the others.
// Usage: node resolve4.js FILE CONCURRENCY
'use strict';
const fs = require('fs');
const dns = require('dns');

async function main() {
  const [file, concurrency] = process.argv.slice(2);
  const names = fs.readFileSync(file, 'utf8').split('\n')
      .map((line) => line.trim()).filter((line) => line !== '');
  const out = [];
  let next = 0;
  let pending = 0;
  const flush = () => {
    if (out.length) process.stdout.write(out.join(''));
    out.length = 0;
  };
  async function worker() {
    while (next < names.length) {
      const name = names[next++];
      let address = '-';
      try {
        const addresses = await dns.promises.resolve4(name);
        if (addresses.length) address = addresses[0];
      } catch (e) {
        // The error code is not the point here: the name did not resolve.
      }
      out.push(name + '\t' + address + '\n');
      if (++pending >= 1024) {
        pending = 0;
        flush();
      }
    }
  }
  const workers = [];
  for (let i = 0; i < Number(concurrency); i++) workers.push(worker());
  await Promise.all(workers);
  flush();
}

main();
