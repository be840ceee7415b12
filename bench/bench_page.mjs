// The page with 1,000 jobs: time from load to the first drawn table, and the time to apply
// 1,000 progress events. Run: node bench/bench_page.mjs [path to qmr-server]
// (needs tests/web/node_modules, which scripts/setup installs).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../tests/web/package.json'));
const { chromium } = require('playwright-core');
const SERVER = process.argv[2] || join(here, '../build/src/qmr-server/qmr-server');
const JOBS = 1000;
const RUNS = 5;

function configXml() {
  const rows = [];
  for (let i = 0; i < JOBS; i++) {
    const t = String(i % 24).padStart(2, '0');
    rows.push(`   <Row${i + 1}>\r\n      <Mode>2</Mode>\r\n      <Id>job-${i}</Id>\r\n      <Enabled>1</Enabled>\r\n` +
      `      <Description>job numero ${i}</Description>\r\n      <Time>${t}0000</Time>\r\n      <Days>0111110</Days>\r\n` +
      `      <FileSource1>/srv/in/${i}/*.csv</FileSource1>\r\n      <FileDest1>/srv/out/&lt;yyyy&gt;&lt;MM&gt;&lt;dd&gt;/</FileDest1>\r\n` +
      `   </Row${i + 1}>\r\n`);
  }
  return `\uFEFF<?xml version="1.0" encoding="utf-8"?>\r\n<Settings>\r\n${rows.join('')}</Settings>\r\n`;
}

function startServer(root) {
  const child = spawn(SERVER, ['--root', root, '--web', '0'], { env: { ...process.env, HOME: root }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Interfaccia web su (http:\/\/[^/\s]+\/)/.exec(out);
      if (m) resolve({ child, url: m[1] });
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const root = mkdtempSync(join(tmpdir(), 'qmr-bench-page-'));
mkdirSync(join(root, 'Quillmere'), { recursive: true });
writeFileSync(join(root, 'Quillmere', 'Quillmere_Configuration.xml'), configXml());
const server = await startServer(root);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  // Chromium refuses to start as root with its sandbox; every other user keeps it.
  args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const loads = [];
  const progress = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.newPage();
    let toPage = null;
    await page.routeWebSocket(/\/api\/ws/, (ws) => {
      const upstream = ws.connectToServer();
      toPage = ws;
      upstream.onMessage((m) => ws.send(m));
      ws.onMessage((m) => upstream.send(m));
    });
    const started = Date.now();
    await page.goto(server.url);
    await page.waitForFunction((n) => document.querySelectorAll('#jobRows tr').length === n, JOBS, { polling: 'raf' });
    loads.push(Date.now() - started);

    // 1,000 progress events numbered after the snapshot, applied by the page one by one.
    const seq = await page.evaluate(() => state.seq);
    const frames = [];
    for (let i = 1; i <= 1000; i++) {
      frames.push(JSON.stringify({ kind: 'event', seq: seq + i, event: { type: 'progress', id: `job-${i % JOBS}`, status: `${i} KB [1 / 1]` } }));
    }
    const t0 = Date.now();
    for (const f of frames) toPage.send(f);
    await page.waitForFunction((last) => state.seq === last, seq + 1000, { polling: 'raf' });
    progress.push(Date.now() - t0);
    await page.close();
  }
  console.log(`page load to first drawn table, ${JOBS} jobs: median ${median(loads)} ms (runs: ${loads.join(', ')})`);
  console.log(`1,000 progress events applied: median ${median(progress)} ms (runs: ${progress.join(', ')})`);
} finally {
  await browser.close();
  server.child.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
