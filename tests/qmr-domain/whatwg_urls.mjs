// Reads one URL a line from the file named by its argument and writes, a line each, how
// Node's URL (the URL standard's parser) reads it, as JSON: null when it refuses the URL,
// else [username, password, hostname, port, pathname + search + hash].
import { readFileSync } from 'node:fs';

const out = [];
for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line === '') continue;
  let url = null;
  try {
    url = new URL(line);
  } catch {
    out.push('null');
    continue;
  }
  out.push(JSON.stringify([url.username, url.password, url.hostname, url.port, url.pathname + url.search + url.hash]));
}
process.stdout.write(out.join('\n') + '\n');
