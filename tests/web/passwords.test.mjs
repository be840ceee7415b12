// Stored passwords through the job editor in real headless Chromium against the real
// qmr-server: removing a transfer above another must leave the other its password, and
// the run then logs in to a real FTP server on loopback that checks it; a new file on the
// same server and login keeps it too.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const SERVER = process.env.QMR_SERVER_EXE || join(here, '../../build/src/qmr-server/qmr-server');
const FTP_PEER = process.env.QMR_FTP_PEER || join(here, '../integration/ftp_peer.py');
// The table of cases that the engine's own test reads too.
const LOGIN_CASES = join(here, '../qmr-engine/login_cases.json');

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Chromium refuses to start as root with its sandbox; every other user keeps it.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

// Resolves with the child once `ready()` holds, polled every 50 ms for at most 60 s.
async function waitFor(child, ready, what) {
  for (let i = 0; i < 1200; i++) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}`);
    const value = ready();
    if (value) return value;
    await sleep(50);
  }
  throw new Error(`${what} did not start`);
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGKILL');
  });
}

// The scripted FTP peer: user bob with the password "right", serving `folder`.
async function startFtp(folder, portFile) {
  const child = spawn('/usr/bin/python3', [FTP_PEER, 'serve', 'plain', folder, portFile], { stdio: 'ignore' });
  const port = await waitFor(child, () => existsSync(portFile) && Number(readFileSync(portFile, 'utf8')), 'FTP peer');
  return { child, port };
}

async function startServer(root) {
  // The password key lives under HOME: the test's own folder.
  const env = { ...process.env, HOME: root };
  delete env.QMR_TOKEN;
  const child = spawn(SERVER, ['--root', root, '--web', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const url = await waitFor(child, () => /Interfaccia web su (http:\/\/[^/\s]+\/)/.exec(out)?.[1], 'qmr-server');
  return { child, url };
}

// The page of `server` in a fresh context, connected; the page's script errors are collected.
async function openPage(server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(server.url);
  await page.locator('#link.on').waitFor();
  return { context, page, problems };
}

test('removing transfer 1 of 2, or changing only its file, keeps the password of transfer 2, and its runs log in with it', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-pw-'));
  const served = join(root, 'served');
  mkdirSync(served);
  writeFileSync(join(served, 'one.txt'), 'first file');
  writeFileSync(join(served, 'two.txt'), 'second file');
  const ftp = await startFtp(served, join(root, 'ftp.port'));
  const server = await startServer(root);
  const { context, page, problems } = await openPage(server);
  try {

    // A download job of two transfers, each with its own login.
    await page.click('#btnAdd');
    await page.locator('#dlgJob[open]').waitFor();
    await page.fill('#fDesc', 'due scarichi');
    const transfers = [
      { source: `ftp://127.0.0.1:${ftp.port}/one.txt`, user: 'carla', password: 'other', dest: join(root, 'one.txt') },
      { source: `ftp://127.0.0.1:${ftp.port}/two.txt`, user: 'bob', password: 'right', dest: join(root, 'two.txt') },
    ];
    for (const t of transfers) {
      await page.click('#btnAddTransfer');
      const form = page.locator('#transfers fieldset.transfer').last();
      for (const field of ['source', 'user', 'password', 'dest']) {
        await form.locator(`[data-field=${field}]`).fill(t[field]);
      }
    }
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    const row = page.locator('#jobRows tr', { hasText: 'due scarichi' });
    await row.waitFor();

    // Edit: remove transfer 1, leave the password of the other as it stands, save.
    await row.dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    const forms = page.locator('#transfers fieldset.transfer');
    assert.equal(await forms.count(), 2);
    await forms.first().locator('button', { hasText: 'rimuovi' }).click();
    assert.equal(await forms.count(), 1);
    const password = forms.first().locator('[data-field=password]');
    assert.equal(await password.getAttribute('placeholder'), '(invariata)');
    assert.equal(await password.inputValue(), '');
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    // The job's event, not the closing of the dialog, brings the saved job into the page:
    // its preview shows one line per transfer.
    await page.waitForFunction(() => document.querySelectorAll('#preview li').length === 1);

    // The job shows one transfer that still has its password.
    await row.dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await forms.count(), 1);
    assert.equal(await forms.first().locator('[data-field=source]').inputValue(), transfers[1].source);
    assert.equal(await forms.first().locator('[data-field=password]').getAttribute('placeholder'), '(invariata)');
    await page.click('#dlgJob button[value=cancel]');

    // The run logs in as bob: the server refuses any other password.
    await row.click();
    await page.click('#btnRun');
    const logDir = join(root, 'LogApplication', 'Quillmere');
    const log = await waitFor(server.child, () => {
      const name = existsSync(logDir) && readdirSync(logDir).find((f) => f.endsWith('.txt'));
      const text = name && readFileSync(join(logDir, name), 'utf8');
      return text && text.includes('DOWNLOAD END') && text;
    }, 'the run');
    assert.match(log, /DOWNLOADED ftp:\/\/127\.0\.0\.1:\d+\/two\.txt/);
    assert.doesNotMatch(log, /NOT DOWNLOADED/);
    assert.equal(readFileSync(join(root, 'two.txt'), 'utf8'), 'second file');
    assert.equal(existsSync(join(root, 'one.txt')), false);

    // Only the file of the source changes: the same server and user keep the password, and
    // the next run logs in with it.
    writeFileSync(join(served, 'three.txt'), 'third file');
    await row.dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    const source = forms.first().locator('[data-field=source]');
    await source.fill(`ftp://127.0.0.1:${ftp.port}/three.txt`);
    assert.equal(await forms.first().locator('[data-field=password]').getAttribute('placeholder'), '(invariata)');
    await forms.first().locator('[data-field=dest]').fill(join(root, 'three.txt'));
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    await page.locator('#preview li', { hasText: 'three.txt' }).waitFor();
    await page.click('#btnRun');
    const second = await waitFor(server.child, () => {
      const name = readdirSync(logDir).find((f) => f.endsWith('.txt'));
      const text = readFileSync(join(logDir, name), 'utf8');
      return text.split('DOWNLOAD END').length === 3 && text;
    }, 'the second run');
    assert.match(second, /DOWNLOADED ftp:\/\/127\.0\.0\.1:\d+\/three\.txt/);
    assert.doesNotMatch(second, /NOT DOWNLOADED/);
    assert.equal(readFileSync(join(root, 'three.txt'), 'utf8'), 'third file');

    const config = readFileSync(join(root, 'Quillmere', 'Quillmere_Configuration.xml'), 'utf8');
    assert.equal(config.includes('right'), false);
    assert.match(config, /<FileSource_Password1>qmr1:/);
    assert.doesNotMatch(config, /FileSource2/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await stop(server.child);
    await stop(ftp.child);
    rmSync(root, { recursive: true, force: true });
  }
});

test("the editor's '(invariata)' follows the engine's table of logins, as typed", async () => {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-login-'));
  const server = await startServer(root);
  const { context, page, problems } = await openPage(server);
  try {
    const { cases } = JSON.parse(readFileSync(LOGIN_CASES, 'utf8'));
    // The page's own rule, as the editor applies it to what is typed.
    const seen = await page.evaluate((all) => all.map((c) => loginOf(...c.edited) === loginOf(...c.stored)), cases);
    const wrong = cases.filter((c, i) => seen[i] !== c.kept);
    assert.deepEqual(wrong, []);

    // And through the editor itself: a stored password on an FTP source, then the source
    // typed into the form, case by case of the table that starts from that source.
    const first = cases.find((c) => c.stored[0].startsWith('ftp://srv:2121/'));
    const job = {
      id: '', mode: 'download', description: 'login', enabled: true, days: 0, time_from: 0, time_to: 0,
      max_retry: 0, retry_wait: 0, repeat_every: 0,
      transfers: [{ enabled: true, source: first.stored[0], user: first.stored[1], password: 'p1', dest: join(root, 'x'),
        from_folder: '', delete_dest_first: false, passive: true }],
    };
    const saved = await fetch(`${server.url}api/command`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ cmd: 'save_job', job }),
    });
    assert.equal(saved.status, 200);
    const row = page.locator('#jobRows tr', { hasText: 'login' });
    await row.waitFor();
    await row.dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    const form = page.locator('#transfers fieldset.transfer').first();
    const password = form.locator('[data-field=password]');
    assert.equal(await password.getAttribute('placeholder'), '(invariata)');
    for (const c of cases.filter((k) => k.stored[0] === first.stored[0] && k.stored[1] === first.stored[1])) {
      await form.locator('[data-field=source]').fill(c.edited[0]);
      await form.locator('[data-field=user]').fill(c.edited[1]);
      assert.equal(await password.getAttribute('placeholder'), c.kept ? '(invariata)' : '', c.why);
    }
    await page.click('#dlgJob button[value=cancel]');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await stop(server.child);
    rmSync(root, { recursive: true, force: true });
  }
});
