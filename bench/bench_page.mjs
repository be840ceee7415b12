// The page with 5,000 jobs in headless Chromium against the real server:
//   - load to the first drawn table;
//   - one job event to show (a job changed and moved, as another operator's save sends it:
//     a `job` and an `order` event), and the longest frame the page took meanwhile;
//   - an arrow key pressed right after a burst of ten such saves: time until the selection
//     has moved on screen;
//   - ten saves by another operator through the real engine, until the page shows them all;
//   - 1,000 progress events applied.
// Run: node bench/bench_page.mjs [path to qmr-server] [number of jobs]
// (needs tests/web/node_modules, which scripts/setup installs).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../tests/web/package.json'));
const { chromium } = require('playwright-core');
const SERVER = process.argv[2] || join(here, '../build/src/qmr-server/qmr-server');
const JOBS = Number(process.argv[3] || 5000);
const RUNS = 3;
const SINGLES = 5;
const BURST = 10;

// A day's configuration: every tenth job repeats, the rest run once a day.
function configXml() {
  const rows = [];
  for (let i = 0; i < JOBS; i++) {
    const t = `${String(i % 24).padStart(2, '0')}${String(i % 60).padStart(2, '0')}00`;
    const repeat = i % 10 === 0 ? '      <RepeatEvery>900000</RepeatEvery>\r\n      <TimeTo>180000</TimeTo>\r\n' : '';
    rows.push(`   <Row${i + 1}>\r\n      <Mode>2</Mode>\r\n      <Id>job-${i}</Id>\r\n      <Enabled>1</Enabled>\r\n` +
      `      <Description>job numero ${i} del fornitore</Description>\r\n      <Time>${t}</Time>\r\n${repeat}` +
      `      <Days>0111110</Days>\r\n      <FileSource1>/srv/in/${i}/*.csv</FileSource1>\r\n` +
      `      <FileDest1>/srv/out/&lt;yyyy&gt;&lt;MM&gt;&lt;dd&gt;/</FileDest1>\r\n   </Row${i + 1}>\r\n`);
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
const figure = (name, xs) => console.log(`${name}: median ${median(xs)} ms (runs: ${xs.join(', ')})`);

// Opens the page with its socket routed through here, so that events can be put into it.
async function openRouted(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  const routed = { page, toPage: null };
  await page.routeWebSocket(/\/api\/ws/, (ws) => {
    const upstream = ws.connectToServer();
    routed.toPage = ws;
    upstream.onMessage((m) => ws.send(m));
    ws.onMessage((m) => upstream.send(m));
  });
  // The longest frames (long animation frames: script, style, layout and paint together).
  await page.addInitScript(() => {
    window.benchFrames = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.benchFrames.push(entry.duration);
    }).observe({ type: 'long-animation-frame', buffered: true });
  });
  const started = Date.now();
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll('#jobRows tr').length === n, JOBS, { polling: 'raf', timeout: 600000 });
  routed.loaded = Date.now() - started;
  return routed;
}

// The events of a save that renames the job at `from` and moves it to `to`, numbered after
// `seq`; `jobs` is the page's list, changed in place as the engine's would be.
function saveEvents(jobs, seq, from, to, description) {
  const [job] = jobs.splice(from, 1);
  jobs.splice(to, 0, job);
  const changed = { ...job, description };
  jobs[to] = changed;
  return [
    { kind: 'event', seq: seq + 1, event: { type: 'order', ids: jobs.map((j) => j.id) } },
    { kind: 'event', seq: seq + 2, event: { ...changed, type: 'job' } },
  ].map((m) => JSON.stringify(m));
}

async function pageJobs(page) {
  return page.evaluate(() => ({ seq: state.seq, jobs: state.jobs.map((j) => ({ ...j })) }));
}

// Resolves with the ms from now until a frame shows what `shown` tests.
async function timeToShow(page, shown, arg, act) {
  const t0 = Date.now();
  await act();
  await page.waitForFunction(shown, arg, { polling: 'raf', timeout: 600000 });
  return Date.now() - t0;
}

async function singleEvents(routed) {
  const { page } = routed;
  const times = [];
  const frames = [];
  for (let k = 0; k < SINGLES; k++) {
    const { seq, jobs } = await pageJobs(page);
    const description = `rinominato ${k}`;
    const frameMessages = saveEvents(jobs, seq, 10 + k, JOBS - 10 - k, description);
    await page.evaluate(() => { window.benchFrames = []; });
    times.push(await timeToShow(page, (d) => [...document.querySelectorAll('#jobRows td.desc')].some((c) => c.textContent === d),
      description, async () => { for (const m of frameMessages) routed.toPage.send(m); }));
    frames.push(Math.round(await page.evaluate(() => Math.max(0, ...window.benchFrames))));
  }
  figure(`one saved job to show (${JOBS} jobs)`, times);
  figure('longest frame meanwhile', frames);
}

async function arrowDuringBurst(routed) {
  const { page } = routed;
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    await page.locator('#jobRows tr').nth(Math.floor(JOBS / 25) + run).click();
    const { seq, jobs } = await pageJobs(page);
    const messages = [];
    for (let k = 0; k < BURST; k++) messages.push(...saveEvents(jobs, seq + 2 * k, Math.floor(JOBS / 5) + k, Math.floor(JOBS * 0.6) + 17 * k, `raffica ${run} ${k}`));
    const before = await page.evaluate(() => state.selected);
    times.push(await timeToShow(page, (id) => {
      const row = document.querySelector('#jobRows tr.selected');
      return row && row.dataset.id !== id;
    }, before, async () => {
      for (const m of messages) routed.toPage.send(m);
      await page.keyboard.press('ArrowDown');
    }));
    await page.waitForFunction((s) => state.seq === s, seq + 2 * BURST, { timeout: 600000 });
  }
  figure(`arrow key during a burst of ${BURST} saved jobs`, times);
}

// Another operator (a second page) saves ten jobs through the engine, each to a new time.
async function engineSaves(browser, url, page) {
  const other = await browser.newPage();
  await other.goto(url);
  await other.waitForFunction((n) => state.jobs.length === n, JOBS, { timeout: 600000 });
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const tag = `operatore B ${run}`;
    times.push(await timeToShow(page, (t) => [...document.querySelectorAll('#jobRows td.desc')].filter((c) => c.textContent.startsWith(t)).length === 10,
      tag, () => other.evaluate(({ tag: text, from }) => {
        for (let k = 0; k < 10; k++) {
          const { type, hour, preview, last_execution: _l, last_error: _e, running: _r, ...job } = state.jobs[from + k];
          job.transfers = job.transfers.map(({ has_password: _h, ...t }) => ({ ...t, password: '' }));
          job.description = `${text} ${k}`;
          job.time_from = ((job.time_from + 7 * 3600000) % 86400000);
          job.time_to = Math.max(job.time_to, job.time_from);
          send({ cmd: 'save_job', job });
        }
      }, { tag, from: Math.floor(JOBS / 50) * (run + 1) })));
  }
  await other.close();
  figure('ten saves by another operator through the engine, until all shown', times);
}

async function progressEvents(routed) {
  const { page } = routed;
  const seq = await page.evaluate(() => state.seq);
  const frames = [];
  for (let i = 1; i <= 1000; i++) {
    frames.push(JSON.stringify({ kind: 'event', seq: seq + i, event: { type: 'progress', id: `job-${i % JOBS}`, status: `${i} KB [1 / 1]` } }));
  }
  return timeToShow(page, (last) => state.seq === last, seq + 1000, () => { for (const f of frames) routed.toPage.send(f); });
}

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
  console.log(`load average at start: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  const loads = [];
  const progress = [];
  for (let run = 0; run < RUNS; run++) {
    const routed = await openRouted(browser, server.url);
    loads.push(routed.loaded);
    progress.push(await progressEvents(routed));
    if (run === 0) {
      await singleEvents(routed);
      await arrowDuringBurst(routed);
      await engineSaves(browser, server.url, routed.page);
    }
    await routed.page.close();
  }
  figure(`page load to first drawn table, ${JOBS} jobs`, loads);
  figure('1,000 progress events applied', progress);
  console.log(`load average at end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
} finally {
  await browser.close();
  server.child.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
