// The web page in real headless Chromium against the real qmr-server, each test with a
// fresh root folder. Screenshots of the main view and the job editor go to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const SERVER = process.env.QMR_SERVER_EXE || join(here, '../../build/src/qmr-server/qmr-server');
const ARTIFACTS = join(here, 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

// Starts qmr-server on a free loopback port (or the given one) and resolves with its base URL.
function startServer({ root, port = 0, token } = {}) {
  const args = ['--root', root, '--web', String(port)];
  if (token) args.push('--token', token);
  // The server keeps its password key under HOME: give it the test's own folder.
  const env = { ...process.env, HOME: root };
  delete env.QMR_TOKEN;
  const child = spawn(SERVER, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${out} ${err}`)), 15000);
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Interfaccia web su (http:\/\/[^/\s]+\/)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], port: Number(new URL(m[1]).port) });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${err}`));
    });
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    if (server.child.exitCode !== null) return resolve();
    server.child.once('exit', () => resolve());
    server.child.kill('SIGKILL');
  });
}

async function withSystem(options, body) {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  const server = await startServer({ root, ...options });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  try {
    await body({ page, server, root, context });
    assert.deepEqual(problems, [], 'no script errors on the page');
  } finally {
    await context.close();
    await stopServer(server);
    rmSync(root, { recursive: true, force: true });
  }
}

async function openPage(page, url) {
  await page.goto(url);
  await page.locator('#link.on').waitFor();
}

// Fills and saves the job editor for a new file-copy job.
async function addCopyJob(page, { description, source, dest, time = '01:00:00' }) {
  await page.click('#btnAdd');
  await page.locator('#dlgJob[open]').waitFor();
  await page.selectOption('#fMode', 'file_copy');
  await page.fill('#fDesc', description);
  await page.fill('#fFrom', time);
  await page.click('#btnAddTransfer');
  const form = page.locator('#transfers fieldset.transfer').last();
  await form.locator('[data-field=source]').fill(source);
  await form.locator('[data-field=dest]').fill(dest);
  await page.click('#dlgJob button[value=save]');
  await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
  await page.locator('#jobRows tr', { hasText: description }).waitFor();
}

function rowOf(page, description) {
  return page.locator('#jobRows tr', { hasText: description });
}

test('the page loads, shows the snapshot and the badge turns green', async () => {
  await withSystem({}, async ({ page, server }) => {
    await openPage(page, server.url);
    assert.equal(await page.title(), 'Quillmere');
    assert.equal(await page.textContent('#link'), 'connesso');
    assert.match(await page.textContent('.version'), /^v \S+ /);
    // The snapshot's service log holds the start line.
    await page.locator('#appLog .line', { hasText: '******** START *********' }).waitFor();
    for (const id of ['#btnEdit', '#btnDuplicate', '#btnDelete', '#btnRun', '#btnLog']) {
      assert.equal(await page.isDisabled(id), true, id);
    }
    await page.screenshot({ path: join(ARTIFACTS, 'main-empty.png') });
  });
});

test('adding, editing, duplicating and deleting jobs through the editor', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    const src = join(root, 'in.txt');
    writeFileSync(src, 'hello');
    await addCopyJob(page, { description: 'copia uno', source: src, dest: join(root, 'out') + '/', time: '02:30:00' });
    const row = rowOf(page, 'copia uno');
    assert.match(await row.textContent(), /02:30:00/);
    assert.match(await row.getAttribute('class'), /\benabled\b/);

    // Select and open with Enter; the editor shows the stored values.
    await row.click();
    assert.match(await row.getAttribute('class'), /\bselected\b/);
    await page.locator('#preview li').first().waitFor();
    assert.match(await page.textContent('#preview'), /---->/);
    await page.keyboard.press('Enter');
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await page.textContent('#jobTitle'), 'Modifica: copia uno');
    assert.equal(await page.inputValue('#fFrom'), '02:30:00');
    await page.screenshot({ path: join(ARTIFACTS, 'job-editor.png') });
    await page.fill('#fDesc', 'copia uno bis');
    await page.click('#dlgJob button[value=save]');
    await rowOf(page, 'copia uno bis').waitFor();

    // Duplicate opens the editor on the copy.
    await rowOf(page, 'copia uno bis').click();
    await page.click('#btnDuplicate');
    await page.locator('#dlgJob[open]').waitFor();
    assert.match(await page.textContent('#jobTitle'), /^Modifica: /);
    await page.click('#dlgJob button[value=cancel]');
    await page.waitForFunction(() => document.querySelectorAll('#jobRows tr').length === 2);

    // Delete asks for confirmation with the description.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    await page.locator('#jobRows tr.selected').click();
    const selectedText = await page.locator('#jobRows tr.selected td.desc').textContent();
    await page.click('#btnDelete');
    await page.waitForFunction(() => document.querySelectorAll('#jobRows tr').length === 1);
    assert.equal(asked, `Eliminare "${selectedText}"?`);
  });
});

test('a download transfer with a stored password shows "(invariata)" and saving keeps it', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await page.click('#btnAdd');
    await page.fill('#fDesc', 'scarico');
    await page.click('#btnAddTransfer');
    const form = page.locator('#transfers fieldset.transfer');
    await form.locator('[data-field=source]').fill('ftp://127.0.0.1:1/f.txt');
    await form.locator('[data-field=dest]').fill(join(root, 'f.txt'));
    await form.locator('[data-field=user]').fill('mario');
    await form.locator('[data-field=password]').fill('segreta');
    await page.click('#dlgJob button[value=save]');
    const row = rowOf(page, 'scarico');
    await row.waitFor();
    await row.dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    const password = page.locator('#transfers [data-field=password]');
    assert.equal(await password.getAttribute('placeholder'), '(invariata)');
    assert.equal(await password.inputValue(), '');
    // Switching to an application drops the remote fields; back again they are defaults.
    await page.selectOption('#fMode', 'application');
    assert.equal(await page.locator('#transfers [data-field=user]').count(), 0);
    await page.selectOption('#fMode', 'download');
    assert.equal(await page.locator('#transfers [data-field=password]').getAttribute('placeholder'), '');
    await page.click('#dlgJob button[value=cancel]');
    // The configuration file holds no password in the clear.
    const config = readFileSync(join(root, 'Quillmere', 'Quillmere_Configuration.xml'), 'utf8');
    assert.equal(config.includes('segreta'), false);
  });
});

test('run now of a file copy passes through the running state and writes its log', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    const src = join(root, 'big.bin');
    writeFileSync(src, Buffer.alloc(1024 * 1024, 7));
    const dest = join(root, 'copied') + '/';
    await addCopyJob(page, { description: 'copia ora', source: src, dest });
    await rowOf(page, 'copia ora').click();
    // Watch the row's class through the run.
    await page.evaluate(() => {
      window.seenStates = new Set();
      const rows = document.getElementById('jobRows');
      new MutationObserver(() => {
        for (const r of rows.rows) window.seenStates.add(r.className.split(' ')[0]);
      }).observe(rows, { subtree: true, childList: true, attributes: true });
    });
    await page.click('#btnRun');
    await page.waitForFunction(() => window.seenStates.has('running'));
    await page.waitForFunction(() => {
      const r = document.querySelector('#jobRows tr');
      return r && r.classList.contains('enabled') && /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(r.textContent);
    });
    assert.equal(existsSync(join(root, 'copied', 'big.bin')), true);
    await page.screenshot({ path: join(ARTIFACTS, 'main-view.png') });

    await page.click('#btnLog');
    await page.locator('#dlgText[open]').waitFor();
    assert.equal(await page.textContent('#textTitle'), 'Log: copia ora');
    assert.match(await page.textContent('#textBody'), /big\.bin/);
    await page.click('#dlgText button');
  });
});

test('the watchdog dialog saves its settings', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await page.click('#btnWatchdog');
    assert.equal(await page.inputValue('#wInterval'), '2000');
    await page.check('#wEnabled');
    await page.fill('#wAddress', '127.0.0.1');
    await page.fill('#wPort', '9');
    await page.fill('#wLabel', 'etichetta');
    await page.click('#dlgWatchdog button[value=save]');
    await page.locator('#toast', { hasText: 'Monitor salvato' }).waitFor();
    const config = readFileSync(join(root, 'Quillmere', 'Quillmere_Configuration.xml'), 'utf8');
    assert.match(config, /etichetta/);
    await page.click('#btnWatchdog');
    assert.equal(await page.inputValue('#wLabel'), 'etichetta');
    await page.click('#dlgWatchdog button[value=cancel]');
  });
});

test('export downloads the profile and import replaces the jobs', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addCopyJob(page, { description: 'da esportare', source: join(root, 'a'), dest: join(root, 'b') });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnExport')]);
    const today = new Date().toISOString().slice(0, 10);
    assert.equal(download.suggestedFilename(), `Quillmere_Profilo_${today}.xml`);
    const profilePath = join(root, 'profile.xml');
    await download.saveAs(profilePath);
    const profile = readFileSync(profilePath, 'utf8');
    assert.match(profile, /da esportare/);

    // Import a profile whose job has another description.
    const changed = join(root, 'changed.xml');
    writeFileSync(changed, profile.replace('da esportare', 'importato'));
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btnImport')]);
    await chooser.setFiles(changed);
    await rowOf(page, 'importato').waitFor();
    assert.equal(await rowOf(page, 'da esportare').count(), 0);
    assert.equal(asked, 'Caricare il profilo "changed.xml"? I job attuali vengono sostituiti.');
  });
});

test('with a token: the prompt asks for it, it is stored, and the page connects', async () => {
  await withSystem({ token: 's3cret' }, async ({ page, server }) => {
    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Token del Quillmere');
      d.accept('s3cret');
    });
    await openPage(page, server.url);
    assert.equal(await page.evaluate(() => localStorage.getItem('qmr-token')), 's3cret');
    // Reloading uses the stored token without asking.
    await page.reload();
    await page.locator('#link.on').waitFor();

    // A token in the page's URL is used and not stored.
    await page.evaluate(() => localStorage.setItem('qmr-token', 'wrong'));
    await page.goto(`${server.url}?token=s3cret`);
    await page.locator('#link.on').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('qmr-token')), 'wrong');
  });
});

test('the badge turns red when the server stops and green when it is back', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  let server = await startServer({ root });
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await openPage(page, server.url);
    await stopServer(server);
    await page.locator('#link.off').waitFor();
    assert.equal(await page.textContent('#link'), 'non connesso');
    server = await startServer({ root, port: server.port });
    await page.locator('#link.on').waitFor({ timeout: 15000 });
  } finally {
    await context.close();
    await stopServer(server);
    rmSync(root, { recursive: true, force: true });
  }
});

test('an event out of sequence makes the page reconnect and take a fresh snapshot', async () => {
  await withSystem({}, async ({ page, server }) => {
    let connections = 0;
    let toPage = null;
    await page.routeWebSocket(/\/api\/ws/, (ws) => {
      connections += 1;
      const upstream = ws.connectToServer();
      toPage = ws;
      upstream.onMessage((m) => ws.send(m));
      ws.onMessage((m) => upstream.send(m));
    });
    await openPage(page, server.url);
    assert.equal(connections, 1);
    toPage.send(JSON.stringify({ kind: 'event', seq: 100000, event: { type: 'log', at: '2026-01-01T00:00:00', message: 'fuori sequenza' } }));
    await page.waitForFunction(() => document.getElementById('link').classList.contains('off'));
    await page.locator('#link.on').waitFor({ timeout: 15000 });
    assert.equal(connections, 2);
    assert.equal(await page.locator('#appLog .line', { hasText: 'fuori sequenza' }).count(), 0);
  });
});
