// The web page in real headless Chromium against the real qmr-server, each test with a
// fresh root folder. Every test runs under the page's own security headers and fails on any
// violation of its content policy. Screenshots of the main view and the job editor go to
// artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const SERVER = process.env.QMR_SERVER_EXE || join(here, '../../build/src/qmr-server/qmr-server');
const ARTIFACTS = join(here, 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// A host name that is not loopback by its name but leads to the server on 127.0.0.1.
const NAMED_HOST = 'qmr-page.test';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Chromium refuses to start as root with its sandbox; every other user keeps it.
const CHROMIUM_ARGS = [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu',
  '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, `--host-resolver-rules=MAP ${NAMED_HOST} 127.0.0.1`],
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
    const timer = setTimeout(() => reject(new Error(`server did not start: ${out} ${err}`)), 60000);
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
    // A child killed by a signal keeps a null exit code: it has ended all the same.
    if (server.child.exitCode !== null || server.child.signalCode !== null) return resolve();
    server.child.once('exit', () => resolve());
    server.child.kill('SIGKILL');
  });
}

// Collects what the page's content policy refused: the page's own violation events and the
// browser's console reports of them.
async function watchPolicy(context, page) {
  const violations = [];
  await context.exposeBinding('qmrPolicyViolation', (_source, text) => violations.push(text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.qmrPolicyViolation(`${e.effectiveDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (m) => {
    if (/Content Security Policy/.test(m.text())) violations.push(m.text());
  });
  return violations;
}

async function withSystem(options, body, contextOptions = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  const server = await startServer({ root, ...options });
  const context = await browser.newContext({
    acceptDownloads: true, viewport: { width: 1280, height: 800 }, ...contextOptions,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  const violations = await watchPolicy(context, page);
  try {
    await body({ page, server, root, context });
    assert.deepEqual(problems, [], 'no script errors on the page');
    assert.deepEqual(violations, [], 'no content-policy violations');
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
    assert.equal(asked, 'Caricare il profilo "changed.xml" (1 job)? I job attuali vengono sostituiti.');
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

    // A token in the page's URL is used and not stored, and it leaves the address and the
    // history entry; the rest of the address stays.
    await page.evaluate(() => localStorage.setItem('qmr-token', 'wrong'));
    await page.goto(`${server.url}?v=1&token=s3cret#top`);
    await page.locator('#link.on').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('qmr-token')), 'wrong');
    assert.equal(page.url(), `${server.url}?v=1#top`);
    await page.goto(`${server.url}style.css`);
    page.on('dialog', (d) => d.dismiss());  // back on the page, the stored token is the wrong one
    await page.goBack({ waitUntil: 'commit' });
    assert.equal(page.url(), `${server.url}?v=1#top`);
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
    await page.locator('#link.on').waitFor({ timeout: 60000 });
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
    await page.locator('#link.on').waitFor({ timeout: 60000 });
    assert.equal(connections, 2);
    assert.equal(await page.locator('#appLog .line', { hasText: 'fuori sequenza' }).count(), 0);
  });
});

// Polls `condition` every 50 ms for at most `ms`; resolves with its last value.
async function eventually(condition, ms = 60000) {
  const end = Date.now() + ms;
  let value = condition();
  while (!value && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    value = condition();
  }
  return value;
}

test('a page of another origin cannot frame the page, and the page files say so', async () => {
  await withSystem({}, async ({ server, context }) => {
    // Another origin: a second loopback address, framing the page with a token in its address.
    const framer = createServer((_request, response) => {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      response.end(`<!DOCTYPE html><title>altro sito</title><iframe src="${server.url}?token=x"></iframe>`);
    });
    await new Promise((resolve) => framer.listen(0, '127.0.0.2', resolve));
    const outside = await context.newPage();
    const refused = [];
    outside.on('console', (m) => {
      if (/frame-ancestors 'none'/.test(m.text())) refused.push(m.text());
    });
    try {
      await outside.goto(`http://127.0.0.2:${framer.address().port}/`);
      const frame = outside.frames().find((f) => f !== outside.mainFrame());
      assert.ok(frame, 'the frame is there');
      assert.equal(await frame.locator('#link').count(), 0, 'the framed page is not shown');
      assert.notEqual(frame.url(), `${server.url}?token=x`);
      assert.ok(await eventually(() => refused.length > 0), 'the browser names the refusing policy');
    } finally {
      await outside.close();
      await new Promise((resolve) => framer.close(resolve));
    }

    for (const path of ['', 'app.js', 'style.css?v=1']) {
      for (const method of ['GET', 'HEAD']) {
        const answer = await fetch(server.url + path, { method });
        const name = `${method} /${path}`;
        assert.equal(answer.status, 200, name);
        assert.equal(answer.headers.get('x-frame-options'), 'DENY', name);
        assert.equal(answer.headers.get('content-security-policy'),
          "frame-ancestors 'none'; default-src 'self'; connect-src 'self'; img-src data:", name);
        assert.equal(answer.headers.get('referrer-policy'), 'no-referrer', name);
        assert.equal(answer.headers.get('x-content-type-options'), 'nosniff', name);
      }
    }
  });
});

test('Enter in a field of the job editor or the watchdog dialog saves as "Salva" does', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await page.click('#btnAdd');
    await page.locator('#dlgJob[open]').waitFor();
    await page.fill('#fDesc', 'con invio');
    // A value that the form's checks refuse keeps the dialog open, as "Salva" would.
    await page.fill('#fRetries', '101');
    await page.press('#fDesc', 'Enter');
    assert.equal(await page.locator('#dlgJob[open]').count(), 1);
    await page.fill('#fRetries', '2');
    await page.press('#fRetries', 'Enter');
    await page.locator('#toast', { hasText: 'Salvato' }).waitFor();
    await rowOf(page, 'con invio').waitFor();

    // "Annulla" still throws the edits away.
    await rowOf(page, 'con invio').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await page.inputValue('#fRetries'), '2');
    await page.fill('#fDesc', 'scartato');
    await page.click('#dlgJob button[value=cancel]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });

    await page.click('#btnWatchdog');
    await page.fill('#wLabel', 'via invio');
    await page.press('#wLabel', 'Enter');
    await page.locator('#toast', { hasText: 'Monitor salvato' }).waitFor();
    const config = readFileSync(join(root, 'Quillmere', 'Quillmere_Configuration.xml'), 'utf8');
    assert.match(config, /via invio/);
    assert.equal(await rowOf(page, 'scartato').count(), 0);
    assert.equal(await rowOf(page, 'con invio').count(), 1);
  });
});

test('with local storage blocked by the browser the page asks for the token on each load and connects', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  const server = await startServer({ root, token: 's3cret' });
  // A profile that blocks site data for every site: reading local storage throws.
  const profile = join(root, 'profile');
  mkdirSync(join(profile, 'Default'), { recursive: true });
  writeFileSync(join(profile, 'Default', 'Preferences'),
    JSON.stringify({ profile: { default_content_setting_values: { cookies: 2 } } }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS,
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    let asked = 0;
    page.on('dialog', (d) => {
      asked += 1;
      d.accept('s3cret');
    });
    await openPage(page, server.url);
    assert.match(await page.evaluate(() => {
      try {
        return String(localStorage.length);
      } catch (e) {
        return e.name;
      }
    }), /SecurityError/);
    await page.reload();
    await page.locator('#link.on').waitFor();
    assert.equal(asked, 2);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await stopServer(server);
    rmSync(root, { recursive: true, force: true });
  }
});

test('a page opened through a host name that is not loopback shows the server\'s refusal', async () => {
  await withSystem({}, async ({ page, server }) => {
    await page.goto(server.url.replace('127.0.0.1', NAMED_HOST));
    await page.locator('#dlgText[open]').waitFor();
    assert.equal(await page.textContent('#textTitle'), 'Accesso rifiutato dal server');
    assert.equal(await page.textContent('#textBody'), 'host non consentito');
    assert.equal(await page.textContent('#link'), 'non connesso');
    await page.screenshot({ path: join(ARTIFACTS, 'host-refused.png') });
  });
});

// ---- the page as an operator uses it: by keyboard, by screen reader, at a laptop's and a
// phone's size, in another browser language.

const LAPTOP = { width: 1366, height: 768 };
const PHONE = { width: 390, height: 844 };

// Adds a job through the editor with the given mode, fields and one transfer.
async function addJob(page, { mode = 'file_copy', description, time = '01:00:00', enabled = true, source, dest, user, password }) {
  await page.click('#btnAdd');
  await page.locator('#dlgJob[open]').waitFor();
  await page.selectOption('#fMode', mode);
  await page.fill('#fDesc', description);
  await page.fill('#fFrom', time);
  if (!enabled) await page.uncheck('#fEnabled');
  await page.click('#btnAddTransfer');
  const form = page.locator('#transfers fieldset.transfer').last();
  await form.locator('[data-field=source]').fill(source);
  await form.locator('[data-field=dest]').fill(dest);
  if (user !== undefined) await form.locator('[data-field=user]').fill(user);
  if (password !== undefined) await form.locator('[data-field=password]').fill(password);
  await page.click('#dlgJob button[value=save]');
  await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
  await rowOf(page, description).waitFor();
}

test('Enter on a toolbar button does what the button says; on the job list it opens the selected job', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    writeFileSync(join(root, 'in.txt'), 'x');
    await addJob(page, { description: 'da non toccare', source: join(root, 'in.txt'), dest: join(root, 'out.txt') });
    const row = rowOf(page, 'da non toccare');
    await row.click();

    // "Aggiungi" by Enter: a new job, not the selected one.
    await page.focus('#btnAdd');
    await page.keyboard.press('Enter');
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await page.textContent('#jobTitle'), 'Nuovo job');
    await page.keyboard.press('Escape');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });

    // "Esegui ora" by Enter runs the job and opens nothing.
    await page.focus('#btnRun');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(document.querySelector('#jobRows td.last').textContent));
    assert.equal(await page.locator('dialog[open]').count(), 0);
    assert.equal(readFileSync(join(root, 'out.txt'), 'utf8'), 'x');

    // On the job list, and with the focus nowhere, Enter opens the selected job.
    await row.click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'jobs');
    await page.keyboard.press('Enter');
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await page.textContent('#jobTitle'), 'Modifica: da non toccare');
    await page.keyboard.press('Escape');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await page.textContent('#jobTitle'), 'Modifica: da non toccare');
  });
});

test('the "(invariata)" placeholder follows the login as it is edited, and a new path keeps the password', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addJob(page, {
      mode: 'download', description: 'scarico', source: 'ftp://127.0.0.1:2121/in/f.txt', dest: join(root, 'f.txt'),
      user: 'mario', password: 'segreta',
    });
    await rowOf(page, 'scarico').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    const form = page.locator('#transfers fieldset.transfer');
    const source = form.locator('[data-field=source]');
    const user = form.locator('[data-field=user]');
    const placeholder = () => form.locator('[data-field=password]').getAttribute('placeholder');
    const steps = [
      [source, 'ftp://127.0.0.1:2121/altra/g.txt', '(invariata)'],
      [source, 'ftp://127.0.0.2:2121/altra/g.txt', ''],
      [source, 'ftp://127.0.0.1:21/altra/g.txt', ''],
      [source, 'ftps://127.0.0.1:2121/altra/g.txt', ''],
      [source, 'ftp://127.0.0.1:2121/altra/g.txt', '(invariata)'],
      [user, 'luigi', ''],
      [user, 'mario', '(invariata)'],
    ];
    for (const [field, value, expected] of steps) {
      // Typed as a person types, so that every keystroke is an edit.
      await field.fill('');
      await field.pressSequentially(value);
      assert.equal(await placeholder(), expected, value);
    }
    // Saved with only the path changed: the engine keeps the password.
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    await page.locator('#preview li', { hasText: 'g.txt' }).waitFor();
    await rowOf(page, 'scarico').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await source.inputValue(), 'ftp://127.0.0.1:2121/altra/g.txt');
    assert.equal(await placeholder(), '(invariata)');

    // Saved with another server: the password is gone, and the editor said so before.
    await source.fill('ftp://127.0.0.2:2121/altra/g.txt');
    assert.equal(await placeholder(), '');
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    await page.locator('#preview li', { hasText: '127.0.0.2' }).waitFor();
    await rowOf(page, 'scarico').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    assert.equal(await placeholder(), '');
  });
});

test('a refused save keeps the editor open with what was typed and says why inside it', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  let server = await startServer({ root });
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await openPage(page, server.url);
    await addJob(page, { description: 'primo', source: join(root, 'a'), dest: join(root, 'b') });
    await rowOf(page, 'primo').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    await page.fill('#fDesc', 'scritto a mano');
    await page.fill('#fRetries', '7');

    // The server goes away: "Salva" is refused, the editor stays with every field.
    await stopServer(server);
    await page.locator('#link.off').waitFor();
    await page.click('#dlgJob button[value=save]');
    const refusal = page.getByRole('dialog').getByRole('alert');
    await refusal.filter({ hasText: 'non connesso' }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#dlgJob[open]').count(), 1);
    assert.equal(await page.inputValue('#fDesc'), 'scritto a mano');
    assert.equal(await page.inputValue('#fRetries'), '7');

    // Back: the same "Salva" goes through, the editor closes and the change is there.
    server = await startServer({ root, port: server.port });
    await page.locator('#link.on').waitFor({ timeout: 60000 });
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    await rowOf(page, 'scritto a mano').waitFor();
    assert.equal(await rowOf(page, 'primo').count(), 0);
  } finally {
    await context.close();
    await stopServer(server);
    rmSync(root, { recursive: true, force: true });
  }
});

// The contrast ratio of two colours given as "rgb(r, g, b)" or "rgba(r, g, b, a)".
function luminance([r, g, b]) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// For every visible element of the main view that holds text of its own: its text colour
// and the colour behind it, each opacity on the way mixed in, as the page's computed styles
// give them.
async function textColours(page) {
  return page.evaluate(() => {
    const parse = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const over = (top, bottom) => {
      const a = top.length > 3 ? top[3] : 1;
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a));
    };
    const background = (node) => {
      const layers = [];
      for (let n = node; n; n = n.parentElement) layers.push(parse(getComputedStyle(n).backgroundColor));
      let colour = [255, 255, 255];
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const out = [];
    for (const node of document.querySelectorAll('header *, nav *, main *')) {
      const own = [...node.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim() !== '');
      if (!own || node.closest('.sr') || node.disabled || node.getClientRects().length === 0) continue;
      let opacity = 1;
      for (let n = node; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
      const behind = background(node);
      const ink = over([...parse(getComputedStyle(node).color).slice(0, 3), opacity], behind);
      const row = node.closest('tr');
      out.push({ what: `${row ? row.className + ' ' : ''}${node.tagName}.${node.className} "${node.textContent.trim().slice(0, 20)}"`, ink, behind });
    }
    return out;
  });
}

test('a row tells its state in words, to the eye and to a screen reader, and every text has contrast', async () => {
  // A loopback HTTP server that answers nothing: a download from it stays running.
  const held = [];
  const silent = createServer((request) => held.push(request));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  try {
    await stateAndContrast(silent.address().port);
  } finally {
    for (const r of held) r.socket.destroy();
    await new Promise((resolve) => silent.close(resolve));
  }
});

async function stateAndContrast(silentPort) {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    writeFileSync(join(root, 'in.txt'), 'x');
    await addJob(page, { description: 'va bene', source: join(root, 'in.txt'), dest: join(root, 'out.txt'), time: '01:00:00' });
    await addJob(page, { description: 'spento', source: join(root, 'in.txt'), dest: join(root, 'out.txt'), time: '02:00:00', enabled: false });
    await addJob(page, { description: 'fallisce', source: join(root, 'manca.txt'), dest: join(root, 'out.txt'), time: '03:00:00' });
    await addJob(page, {
      mode: 'download', description: 'lungo', source: `http://127.0.0.1:${silentPort}/f.txt`,
      dest: join(root, 'f.txt'), time: '04:00:00',
    });
    await rowOf(page, 'fallisce').click();
    await page.click('#btnRun');
    await page.locator('#jobRows tr.error').waitFor();
    await rowOf(page, 'lungo').click();
    await page.click('#btnRun');
    await page.locator('#jobRows tr.running').waitFor();
    await rowOf(page, 'va bene').click();

    const expected = {
      'va bene': 'abilitato',
      spento: 'disabilitato',
      fallisce: 'ultima esecuzione fallita',
      lungo: 'in esecuzione',
    };
    for (const [description, words] of Object.entries(expected)) {
      const row = page.getByRole('row', { name: new RegExp(description) });
      assert.match(await row.innerText(), new RegExp(words), description);
      assert.match(await row.ariaSnapshot(), new RegExp(`gridcell "[^"]*${words}"`), description);
    }

    const low = [];
    for (const { what, ink, behind } of await textColours(page)) {
      const ratio = contrast(ink, behind);
      if (ratio < 4.5) low.push(`${what}: ${ratio.toFixed(2)}`);
    }
    assert.deepEqual(low, [], 'texts under 4.5:1');
  });
}

// Elements whose content is wider than their box: text cut off or scrolled out of sight.
async function clipped(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)]
    .filter((n) => n.getClientRects().length > 0 && n.scrollWidth > n.clientWidth + 1)
    .map((n) => `${n.tagName}#${n.id}.${n.className} ${n.scrollWidth}>${n.clientWidth}`), selector);
}

for (const [size, viewport] of [['laptop', LAPTOP], ['phone', PHONE]]) {
  test(`at ${viewport.width}x${viewport.height} (${size}) nothing that tells jobs apart is cut off`, async () => {
    await withSystem({}, async ({ page, server, root }) => {
      await openPage(page, server.url);
      const deep = join(root, 'una cartella dal nome lungo', 'e ancora una sottocartella', 'fino al file');
      const descriptions = ['Scarico dei listini dal fornitore Nord 01', 'Scarico dei listini dal fornitore Nord 02'];
      for (const [i, description] of descriptions.entries()) {
        assert.equal(description.length, 41);
        await addJob(page, { description, source: join(deep, `sorgente-${i}.csv`), dest: join(deep, 'destinazione') + '/', time: `0${i + 5}:15:10` });
      }
      await rowOf(page, descriptions[0]).click();
      await page.locator('#preview li').first().waitFor();

      assert.deepEqual(await clipped(page, 'html, body, .table-wrap, #jobRows td, #preview, #preview li, .toolbar button, .bar *'), []);
      // Every row shows its whole description and its time inside the window.
      for (const description of descriptions) {
        const row = rowOf(page, description);
        for (const [cellName, text] of [['desc', description], ['hour', null]]) {
          const cellBox = await row.locator(`td.${cellName}`).boundingBox();
          assert.ok(cellBox && cellBox.x >= 0 && cellBox.x + cellBox.width <= viewport.width, `${cellName} of ${description} in sight`);
          if (text) assert.equal(await row.locator(`td.${cellName}`).innerText(), text);
        }
      }
      // The preview's lines show the whole path.
      assert.match(await page.locator('#preview').innerText(), /sorgente-0\.csv/);

      // The editor's time fields show their whole value.
      await rowOf(page, descriptions[0]).dblclick();
      await page.locator('#dlgJob[open]').waitFor();
      assert.equal(await page.inputValue('#fFrom'), '05:15:10');
      const fits = await page.evaluate(() => ['fFrom', 'fTo'].map((id) => {
        const input = document.getElementById(id);
        const style = getComputedStyle(input);
        const context = document.createElement('canvas').getContext('2d');
        context.font = style.font;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { id, text: context.measureText(input.value).width, room, scroll: input.scrollWidth, client: input.clientWidth };
      }));
      for (const f of fits) {
        assert.ok(f.text <= f.room && f.scroll <= f.client, `${f.id}: ${JSON.stringify(f)}`);
      }
      assert.deepEqual(await clipped(page, '#dlgJob, #dlgJob .grid label'), []);
      await page.screenshot({ path: join(ARTIFACTS, `editor-${size}.png`) });
      await page.keyboard.press('Escape');
      await page.screenshot({ path: join(ARTIFACTS, `main-${size}.png`) });
    }, { viewport });
  });
}

// Names of the page's nodes from the browser's own accessibility tree.
async function accessibilityTree(page) {
  const session = await page.context().newCDPSession(page);
  const { nodes } = await session.send('Accessibility.getFullAXTree');
  await session.detach();
  return nodes.filter((n) => !n.ignored).map((n) => ({ role: n.role?.value, name: (n.name?.value || '').trim() }));
}

test('a screen reader hears the selected row as selected, every control and column by name, and the connection change', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addJob(page, { description: 'primo', source: join(root, 'a'), dest: join(root, 'b'), time: '01:00:00' });
    await addJob(page, { description: 'secondo', source: join(root, 'a'), dest: join(root, 'b'), time: '02:00:00' });
    await page.locator('#jobs').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const grid = page.getByRole('grid', { name: 'Job' });
    assert.match(await grid.getByRole('row', { selected: true }).innerText(), /secondo/);
    assert.equal(await grid.getByRole('row', { selected: true }).count(), 1);
    assert.match(await grid.ariaSnapshot(), /row "[^"]*secondo[^"]*" \[selected\]/);

    const headers = await grid.getByRole('columnheader').allTextContents();
    const names = (await accessibilityTree(page)).filter((n) => n.role === 'columnheader').map((n) => n.name);
    assert.equal(names.length, headers.length);
    assert.deepEqual(names.slice(0, 3), ['Modalità', '#', 'Ora']);
    assert.ok(names.every((n) => n !== ''), `column headers: ${names}`);

    // Every control of the main view and of the editor has a name.
    await rowOf(page, 'primo').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    await page.click('#btnAddTransfer');
    const controls = ['button', 'textbox', 'checkbox', 'combobox', 'spinbutton', 'columnheader', 'gridcell', 'group', 'dialog'];
    const unnamed = (await accessibilityTree(page)).filter((n) => controls.includes(n.role) && n.name === '' && n.role !== 'gridcell');
    assert.deepEqual(unnamed, []);
    // The transfer forms are groups of their own names, renumbered when one goes.
    const editor = page.getByRole('dialog', { name: 'Modifica: primo' });
    await editor.getByRole('group', { name: 'Trasferimento 1' }).waitFor();
    await editor.getByRole('group', { name: 'Trasferimento 2' }).waitFor();
    await editor.getByRole('group', { name: 'Trasferimento 1' }).getByRole('button', { name: 'rimuovi' }).click();
    assert.equal(await editor.getByRole('group', { name: /^Trasferimento/ }).count(), 1);
    await editor.getByRole('group', { name: 'Trasferimento 1' }).getByRole('textbox', { name: 'Sorgente' }).waitFor();
    await page.keyboard.press('Escape');

    // The badge is a live region: its change is announced.
    const badge = page.getByRole('status', { name: 'Connessione al motore' });
    assert.equal(await badge.getAttribute('aria-live'), 'polite');
    assert.equal(await badge.innerText(), 'connesso');
  });
});

test('the mode icons are glyphs that DejaVu has', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addJob(page, { description: 'copia', source: join(root, 'a'), dest: join(root, 'b') });
    await addJob(page, { mode: 'application', description: 'programma', source: '/bin/true', dest: '', time: '02:00:00' });
    await addJob(page, { mode: 'download', description: 'scarico', source: 'ftp://127.0.0.1:1/a', dest: join(root, 'c'), time: '03:00:00' });
    // The icon is what the cell shows beside the mode's name.
    const icons = await page.locator('#jobRows td.icon').evaluateAll((cells) =>
      cells.map((c) => c.textContent.replace(c.title, '')));
    assert.equal(icons.length, 3);
    for (const icon of icons) {
      for (const ch of icon) {
        const hex = ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
        const families = execFileSync('fc-list', [`DejaVu Sans:charset=${hex}`, 'family'], { encoding: 'utf8' });
        assert.match(families, /DejaVu Sans/, `U+${hex} in DejaVu Sans`);
      }
    }
    // The mode is also there in words, for the tooltip and for screen readers.
    assert.match(await rowOf(page, 'copia').locator('td.icon').ariaSnapshot(), /Copia/);
  });
});

test('an English browser shows the editor\'s times as 24-hour HH:MM:SS', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addJob(page, { description: 'pomeriggio', source: join(root, 'a'), dest: join(root, 'b'), time: '14:30:05' });
    assert.match(await rowOf(page, 'pomeriggio').innerText(), /14:30:05/);
    await rowOf(page, 'pomeriggio').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    const from = page.getByRole('dialog').getByRole('textbox', { name: 'Ora', exact: true });
    assert.equal(await from.inputValue(), '14:30:05');
    // What the field shows, as the browser's accessibility tree has it: the whole time in one
    // text, no hour of a 12-hour clock and no AM/PM.
    const texts = (await accessibilityTree(page)).filter((n) => n.role === 'StaticText').map((n) => n.name);
    assert.ok(texts.includes('14:30:05'), `shown: ${texts}`);
    assert.ok(!texts.some((t) => /^(AM|PM)$/.test(t)), `shown: ${texts}`);
    const to = page.getByRole('dialog').getByRole('textbox', { name: 'Fino alle', exact: true });
    assert.match(await to.ariaSnapshot(), /: 23:59:59$/);
    // A time in another form is refused by the form's checks; the dialog stays.
    await page.fill('#fFrom', '2:30 PM');
    await page.click('#dlgJob button[value=save]');
    assert.equal(await page.locator('#dlgJob[open]').count(), 1);
    assert.equal(await page.evaluate(() => document.getElementById('fFrom').validity.valid), false);
  }, { locale: 'en-US' });
});

// ---- many operators and many jobs: replies that come late, two operators on one job, the
// Monitor dialog, the rows of a real day, profiles without jobs, screen readers.

// The engine is held still (SIGSTOP) while `body` runs, so that replies come late.
async function withEngineStopped(server, body) {
  server.child.kill('SIGSTOP');
  try {
    await body();
  } finally {
    server.child.kill('SIGCONT');
  }
}

test('a late reply acts only on the editor that sent it; a new editor starts with Salva enabled', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addJob(page, { description: 'job X', source: join(root, 'a'), dest: join(root, 'b'), time: '01:00:00' });
    await addJob(page, { description: 'job Y', source: join(root, 'a'), dest: join(root, 'b'), time: '02:00:00' });
    await rowOf(page, 'job X').dblclick();
    await page.locator('#dlgJob[open]').waitFor();
    await page.fill('#fDesc', 'job X nuovo');
    await withEngineStopped(server, async () => {
      await page.click('#dlgJob button[value=save]');
      await page.keyboard.press('Escape');
      await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
      await rowOf(page, 'job Y').dblclick();
      await page.locator('#dlgJob[open]').waitFor();
      assert.equal(await page.isEnabled('#dlgJob button[value=save]'), true);
      await page.fill('#fDesc', 'job Y nuovo');
    });
    // X's answer: told, and Y's editor stays as it was.
    await page.locator('#toast', { hasText: 'Salvato: job X nuovo' }).waitFor();
    await rowOf(page, 'job X nuovo').waitFor();
    assert.equal(await page.textContent('#jobTitle'), 'Modifica: job Y');
    assert.equal(await page.inputValue('#fDesc'), 'job Y nuovo');
    await page.click('#dlgJob button[value=save]');
    await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
    await rowOf(page, 'job Y nuovo').waitFor();
  });
});

// The service log's lines of the operators' changes, as the page holds them.
function userLines(page) {
  return page.evaluate(() => state.log.map((l) => l.message).filter((m) => m.startsWith('USER')));
}

async function saveEditor(page) {
  await page.click('#dlgJob button[value=save]');
  await page.locator('#dlgJob[open]').waitFor({ state: 'detached' });
}

test('another operator\'s change or deletion shows inside the open editor, and Salva over it asks first', async () => {
  await withSystem({}, async ({ page: a, server, root }) => {
    await openPage(a, server.url);
    await addJob(a, { description: 'condiviso', source: join(root, 'a'), dest: join(root, 'b'), time: '01:00:00' });
    const other = await browser.newContext({ viewport: LAPTOP });
    try {
      const b = await other.newPage();
      await openPage(b, server.url);
      const notice = b.locator('#jobConflict');
      const openInB = async (description) => {
        await rowOf(b, description).dblclick();
        await b.locator('#dlgJob[open]').waitFor();
      };
      const changeInA = async (description, fields) => {
        await rowOf(a, description).dblclick();
        await a.locator('#dlgJob[open]').waitFor();
        for (const [field, value] of Object.entries(fields)) await a.fill(field, value);
        await saveEditor(a);
      };

      // A renames it while B edits: B is told, with the stored name; Salva asks; B reloads.
      await openInB('condiviso');
      await changeInA('condiviso', { '#fDesc': 'rinominato da A' });
      await notice.getByRole('listitem').filter({ hasText: 'Descrizione: rinominato da A' }).waitFor();
      assert.match(await notice.innerText(), /Un altro utente ha modificato questo job/);
      assert.equal(await b.inputValue('#fDesc'), 'condiviso');
      await b.fill('#fRetries', '3');
      await b.click('#dlgJob button[value=save]');
      await notice.filter({ hasText: 'Salvare sopra le sue modifiche?' }).waitFor();
      assert.equal(await b.locator('#dlgJob[open]').count(), 1);
      await b.getByRole('button', { name: 'Ricarica il job salvato' }).click();
      assert.equal(await b.inputValue('#fDesc'), 'rinominato da A');
      assert.equal(await notice.isHidden(), true);
      await b.fill('#fRetries', '3');
      await saveEditor(b);

      // A moves it to 05:00 while B edits; B overwrites with what B typed.
      await openInB('rinominato da A');
      await changeInA('rinominato da A', { '#fFrom': '05:00:00' });
      await notice.getByRole('listitem').filter({ hasText: 'Ora: 05:00:00' }).waitFor();
      await b.fill('#fDesc', 'scelto da B');
      await b.press('#fDesc', 'Enter');
      await notice.filter({ hasText: 'Salvare sopra' }).waitFor();
      await b.getByRole('button', { name: 'Sovrascrivi' }).click();
      await b.locator('#dlgJob[open]').waitFor({ state: 'detached' });

      // A deletes it while B edits: B is told; Salva asks whether to add it again.
      await openInB('scelto da B');
      a.once('dialog', (d) => d.accept());
      await rowOf(a, 'scelto da B').click();
      await a.click('#btnDelete');
      await notice.filter({ hasText: 'Un altro utente ha eliminato questo job' }).waitFor();
      await b.click('#dlgJob button[value=save]');
      await notice.filter({ hasText: 'aggiungerlo di nuovo?' }).waitFor();
      assert.equal(await b.locator('#dlgJob[open]').count(), 1);
      await b.getByRole('button', { name: 'Aggiungi di nuovo' }).click();
      await b.locator('#dlgJob[open]').waitFor({ state: 'detached' });
      await rowOf(a, 'scelto da B').waitFor();

      assert.deepEqual(await userLines(a), [
        'USER ADDED [01:00:00] condiviso',
        'USER MODIFIED [01:00:00] rinominato da A',
        'USER MODIFIED [01:00:00] rinominato da A',
        'USER MODIFIED [05:00:00] rinominato da A',
        'USER MODIFIED [01:00:00] scelto da B',
        'USER PRESSED REMOVE. [01:00:00] scelto da B',
        'USER ADDED [01:00:00] scelto da B',
      ]);
      await rowOf(a, 'scelto da B').dblclick();
      assert.equal(await a.inputValue('#fRetries'), '3');
    } finally {
      await other.close();
    }
  });
});

test('the Monitor dialog keeps what was typed until Ok, shows a refusal inside it, and tells a number\'s range in Italian', async () => {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  let server = await startServer({ root });
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await openPage(page, server.url);
    await page.click('#btnWatchdog');
    await page.fill('#wAddress', '127.0.0.1');
    await page.fill('#wLabel', 'scritto a mano');
    const cases = [
      ['#wInterval', '99999999999999999999', 'Serve un numero intero da 0 a 9.007.199.254.740.991.'],
      ['#wInterval', '9007199254740993', 'Serve un numero intero da 0 a 9.007.199.254.740.991.'],
      ['#wInterval', '-1', 'Serve un numero intero da 0 a 9.007.199.254.740.991.'],
      ['#wPort', '65536', 'Serve un numero intero da 0 a 65.535.'],
      ['#wPort', '2.5', 'Serve un numero intero da 0 a 65.535.'],
    ];
    for (const [field, value, message] of cases) {
      await page.fill(field, value);
      await page.click('#dlgWatchdog button[value=save]');
      assert.equal(await page.locator('#dlgWatchdog[open]').count(), 1, value);
      assert.equal(await page.$eval(field, (input) => input.validationMessage), message, value);
      await page.fill(field, field === '#wPort' ? '9' : '9007199254740991');
      assert.equal(await page.$eval(field, (input) => input.validationMessage), '', value);
    }

    // A reply that comes after Escape is a toast; the dialog opened again keeps its fields.
    await withEngineStopped(server, async () => {
      await page.click('#dlgWatchdog button[value=save]');
      await page.keyboard.press('Escape');
      await page.locator('#dlgWatchdog[open]').waitFor({ state: 'detached' });
      await page.click('#btnWatchdog');
      assert.equal(await page.isEnabled('#dlgWatchdog button[value=save]'), true);
      await page.fill('#wLabel', 'di nuovo a mano');
      await page.fill('#wInterval', '2500');
    });
    await page.locator('#toast', { hasText: 'Monitor salvato' }).waitFor();
    // The first opening's values went through whole, the largest interval included.
    await page.waitForFunction(() => state.watchdog && state.watchdog.label === 'scritto a mano');
    assert.equal(await page.evaluate(() => state.watchdog.interval), 9007199254740991);
    assert.equal(await page.locator('#dlgWatchdog[open]').count(), 1);
    assert.equal(await page.inputValue('#wLabel'), 'di nuovo a mano');

    // The server goes away: the refusal shows inside the dialog, which keeps every value.
    await stopServer(server);
    await page.locator('#link.off').waitFor();
    await page.click('#dlgWatchdog button[value=save]');
    await page.getByRole('dialog', { name: 'Monitor' }).getByRole('alert').filter({ hasText: 'Non salvato: non connesso' }).waitFor();
    assert.equal(await page.inputValue('#wLabel'), 'di nuovo a mano');
    assert.equal(await page.inputValue('#wInterval'), '2500');

    server = await startServer({ root, port: server.port });
    await page.locator('#link.on').waitFor({ timeout: 60000 });
    await page.click('#dlgWatchdog button[value=save]');
    await page.locator('#dlgWatchdog[open]').waitFor({ state: 'detached' });
    const config = readFileSync(join(root, 'Quillmere', 'Quillmere_Configuration.xml'), 'utf8');
    assert.match(config, /<Interval>2500<\/Interval>/);
    assert.match(config, /di nuovo a mano/);
  } finally {
    await context.close();
    await stopServer(server);
    rmSync(root, { recursive: true, force: true });
  }
});

// A profile of `count` copy jobs, one a minute from 08:00, for the page to import.
function profileOf(count) {
  const rows = [];
  for (let i = 0; i < count; i++) {
    const time = `${String(8 + Math.floor(i / 60)).padStart(2, '0')}${String(i % 60).padStart(2, '0')}00`;
    rows.push(`<Row${i + 1}><Mode>2</Mode><Description>lavoro ${String(i).padStart(3, '0')}</Description>` +
      `<Time>${time}</Time><Days>1111111</Days><FileSource1>/srv/in/${i}</FileSource1><FileDest1>/srv/out/</FileDest1></Row${i + 1}>`);
  }
  return `<?xml version="1.0" encoding="utf-8"?><Settings>${rows.join('')}</Settings>`;
}

async function importProfile(page, content, count) {
  await page.evaluate((text) => send({ cmd: 'import_profile', content: text }), content);
  await page.waitForFunction((n) => document.querySelectorAll('#jobRows tr').length === n, count);
}

// A small generator of the same numbers every run.
function numbers(seed) {
  let x = seed;
  return (n) => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x % n;
  };
}

test('events change only the rows they touch, and the table ends as a rebuild would draw it', async () => {
  await withSystem({}, async ({ page, server }) => {
    await openPage(page, server.url);
    await importProfile(page, profileOf(40), 40);
    const pick = numbers(45);
    // Events of every kind the table draws, on jobs that exist and ones that do not.
    const events = [];
    for (let i = 0; i < 400; i++) events.push(pick(1000));
    const mismatches = await page.evaluate((draws) => {
      let k = 0;
      const next = (n) => draws[k++ % draws.length] % n;
      const strip = (html) => html.replace(/ id="jobrow-\d+"/g, '');
      const bad = [];
      let made = 0;
      for (let step = 0; step < 60; step++) {
        for (let e = 0; e < 5; e++) {
          const jobs = state.jobs;
          const job = jobs[next(jobs.length || 1)];
          const kind = next(6);
          let ev;
          if (kind === 0 && job) {
            ev = { ...job, type: 'job', description: `cambiato ${step} ${e}`, enabled: next(2) === 0, days: next(128),
              last_error: next(3) === 0, running: next(3) === 0 ? `${next(900)} KB [1 / 1]` : null, hour: `${step}:00:00` };
          } else if (kind === 1) {
            const base = jobs[0] || { transfers: [], preview: [], days: 127, enabled: true };
            ev = { ...base, type: 'job', id: `nuovo-${made += 1}`, description: `nuovo ${made}` };
          } else if (kind === 2) {
            ev = { type: 'job_removed', id: job && next(4) > 0 ? job.id : 'nessuno' };
          } else if (kind === 3) {
            const ids = jobs.map((j) => j.id).sort(() => next(3) - 1).filter(() => next(10) > 0);
            if (next(3) === 0) ids.splice(next(ids.length + 1), 0, 'sconosciuto');
            ev = { type: 'order', ids };
          } else if (kind === 4 && job && job.running !== null && job.running !== undefined) {
            // Progress comes only for a running job, whose row is drawn as running already.
            ev = { type: 'progress', id: job.id, status: `${next(5000)} KB [1 / 2]` };
          } else {
            select(job ? job.id : null);
            continue;
          }
          onEvent({ kind: 'event', seq: state.seq + 1, event: ev });
        }
        const shown = strip(document.getElementById('jobRows').innerHTML);
        const active = document.getElementById('jobs').getAttribute('aria-activedescendant');
        const activeRow = active && document.getElementById(active);
        renderJobs();
        const again = strip(document.getElementById('jobRows').innerHTML);
        if (again !== shown) {
          let at = 0;
          while (at < shown.length && shown[at] === again[at]) at += 1;
          bad.push(`after step ${step}: ${shown.slice(at - 80, at + 80)} | ${again.slice(at - 80, at + 80)}`);
        }
        const expected = document.querySelector('#jobRows tr.selected');
        if ((activeRow ? activeRow.dataset.id : null) !== (expected ? expected.dataset.id : null)) bad.push(`active row at ${step}`);
      }
      return bad;
    }, events);
    assert.deepEqual(mismatches, []);
  });
});

test('the list by keyboard: arrows, Home, End, Page Up and Page Down; the grid names its active row', async () => {
  await withSystem({}, async ({ page, server }) => {
    await openPage(page, server.url);
    await importProfile(page, profileOf(90), 90);
    const grid = page.getByRole('grid', { name: 'Job' });
    const selected = () => page.evaluate(() => state.jobs.findIndex((j) => j.id === state.selected));
    await page.locator('#jobs').focus();
    const perPage = await page.evaluate(() => rowsPerPage());
    assert.ok(perPage > 2 && perPage < 90, `rows per page: ${perPage}`);
    const steps = [
      ['ArrowUp', -1],
      ['PageUp', -1],
      ['PageDown', perPage - 1],
      ['ArrowDown', perPage],
      ['End', 89],
      ['ArrowDown', 89],
      ['PageDown', 89],
      ['PageUp', 89 - perPage],
      ['Home', 0],
      ['ArrowUp', 0],
      ['PageDown', perPage],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      assert.equal(await selected(), expected, key);
      if (expected < 0) continue;
      // The selected row is in sight below the header and is the grid's active descendant.
      const row = page.locator('#jobRows tr.selected');
      assert.equal(await page.locator('#jobs').getAttribute('aria-activedescendant'), await row.getAttribute('id'), key);
      await page.waitForFunction(() => {
        const box = document.querySelector('#jobRows tr.selected').getBoundingClientRect();
        const wrap = document.querySelector('.table-wrap').getBoundingClientRect();
        const head = document.querySelector('#jobs thead').getBoundingClientRect();
        return box.top >= head.bottom - 2 && box.bottom <= wrap.bottom + 2;
      }, null, { timeout: 60000 }).catch(async () => assert.fail(`${key}: row out of sight ${JSON.stringify(await page.evaluate(() =>
        ['#jobRows tr.selected', '.table-wrap', '#jobs thead'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON())))}`));
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), 'jobs');
    // The browser's accessibility tree: the focused grid's active descendant is the row.
    const session = await page.context().newCDPSession(page);
    const { nodes } = await session.send('Accessibility.getFullAXTree');
    await session.detach();
    const gridNode = nodes.find((n) => n.role?.value === 'grid');
    const active = gridNode.properties.find((p) => p.name === 'activedescendant');
    const target = nodes.find((n) => n.backendDOMNodeId === active?.value?.relatedNodes?.[0]?.backendDOMNodeId);
    assert.match(target?.name?.value || '', new RegExp(`lavoro ${String(perPage).padStart(3, '0')}`));
    assert.match(await grid.getByRole('row', { selected: true }).innerText(), /lavoro/);
  });
});

test('starts and failures reach the log region, and after Elimina the focus is on the list', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    writeFileSync(join(root, 'in.txt'), 'x');
    await addJob(page, { description: 'va bene', source: join(root, 'in.txt'), dest: join(root, 'out.txt'), time: '01:00:00' });
    await addJob(page, { description: 'fallisce', source: join(root, 'manca.txt'), dest: join(root, 'out.txt'), time: '02:00:00' });
    const log = page.getByRole('log', { name: 'Log applicazione' });
    for (const description of ['va bene', 'fallisce']) {
      await rowOf(page, description).click();
      await page.click('#btnRun');
    }
    await log.getByText(/MANUAL COPY FILE \[01:00:00\] va bene/).waitFor();
    await log.getByText(/COPY FILE END WITH ERRORS \[02:00:00\] fallisce/).waitFor();
    assert.equal(await log.getAttribute('role'), 'log');

    // The page loaded again: the snapshot's lines are in the region too.
    await page.reload();
    await page.locator('#link.on').waitFor();
    await log.getByText(/END WITH ERRORS \[02:00:00\] fallisce/).waitFor();

    await rowOf(page, 'fallisce').click();
    page.once('dialog', (d) => d.accept());
    await page.click('#btnDelete');
    await page.waitForFunction(() => document.querySelectorAll('#jobRows tr').length === 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'jobs');
    // And a run that disables the focused "Esegui ora" leaves the focus on the list too.
    await rowOf(page, 'va bene').click();
    await page.focus('#btnRun');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement.id === 'jobs' || !document.getElementById('btnRun').disabled);
    assert.notEqual(await page.evaluate(() => document.activeElement), null);
    assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY');
  });
});

test('the confirmation of "Carica profilo" names how many jobs the file holds, as the engine reads them', async () => {
  await withSystem({}, async ({ page, server, root }) => {
    await openPage(page, server.url);
    await addJob(page, { description: 'attuale', source: join(root, 'a'), dest: join(root, 'b') });
    const row = (n, extra = '') => `<Row${n}${extra}><Mode>2</Mode><Description>d${n}</Description><Time>0${n}0000</Time></Row${n}>`;
    const files = [
      ['vuoto.xml', '', 0],
      ['rss.xml', '<?xml version="1.0"?><rss version="2.0"><channel><title>t</title><item><title>x</title></item></channel></rss>', 0],
      ['testo.dat', 'soltanto testo, nessun elemento', 0],
      ['uno.xml', `<Settings>${row(1)}</Settings>`, 1],
      ['commenti.xml', `<Settings><!-- <Row7><Mode>2</Mode></Row7> -->${row(1)}<![CDATA[<Row8></Row8>]]></Settings>`, 1],
      ['prefissi.xml', `<a:Settings xmlns:a="u"><b:Row1 xmlns:b="u"><b:Mode>2</b:Mode></b:Row1>${row(2)}<WatchDog><Port>1</Port></WatchDog></a:Settings>`, 2],
      ['attributi.xml', `<Settings note="a > b">${row(1, ' x="<Row9>"')}<Rows/><ROW3 /></Settings>`, 3],
      ['dichiarazione.xml', `<?xml version="1.0"?><!DOCTYPE Settings [<!ELEMENT Settings ANY><!-- <Row5> -->]>${row(1)}<Settings>${row(2)}<Riga>${row(3)}</Riga></Settings>`, 1],
    ];
    for (const [name, content, expected] of files) {
      const path = join(root, name);
      writeFileSync(path, content);
      await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btnImport')]);
      const [dialog] = await Promise.all([page.waitForEvent('dialog'), chooser.setFiles(path)]);
      const asked = dialog.message();
      if (expected === 0) {
        await dialog.dismiss();
        assert.equal(asked, `Il profilo non contiene alcun job: caricando "${name}" vengono eliminati tutti i job attuali. Caricarlo comunque?`);
        continue;
      }
      await dialog.accept();
      await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
      assert.equal(asked, `Caricare il profilo "${name}" (${expected} job)? I job attuali vengono sostituiti.`);
      assert.equal(await page.textContent('#toast'), 'Profilo caricato', name);
      // The snapshot of the new jobs may come after the reply.
      await page.waitForFunction((n) => document.querySelectorAll('#jobRows tr').length === n, expected, { timeout: 60000 })
        .catch(async () => assert.fail(`${name}: the engine read ${await page.locator('#jobRows tr').count()} jobs, the question said ${expected}`));
    }
    assert.equal(await page.locator('#jobRows tr').count(), 1);
  });
});

// A loopback HTTP server whose download sends its first bytes and then holds: the job stays
// running and its row shows the byte count.
async function heldDownload(body) {
  const held = [];
  const server = createServer((request, response) => {
    held.push(response);
    response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(64 << 20) });
    response.write(Buffer.alloc(256 << 10, 1));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    await body(server.address().port);
  } finally {
    for (const r of held) r.socket?.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
}

// The rows a real day leaves: a repeating job, a failed one beside its stamp, a running
// download with its byte count, each with a long description.
async function dayRows(page, root, port) {
  writeFileSync(join(root, 'in.txt'), 'x');
  await addJob(page, { description: 'Ripetuto ogni quarto d\'ora dal fornitore Nord', source: join(root, 'in.txt'), dest: join(root, 'out.txt'), time: '10:00:00' });
  await rowOf(page, 'Ripetuto').dblclick();
  await page.locator('#dlgJob[open]').waitFor();
  await page.fill('#fRepeat', '15');
  await page.fill('#fTo', '18:00:00');
  await saveEditor(page);
  await addJob(page, { description: 'Fallisce perché manca il file del fornitore Sud', source: join(root, 'manca.txt'), dest: join(root, 'out.txt'), time: '11:00:00' });
  await addJob(page, { mode: 'download', description: 'Scarico lungo dei listini in corso', source: `http://127.0.0.1:${port}/listino.bin`, dest: join(root, 'listino.bin'), time: '12:00:00' });
  await rowOf(page, 'Fallisce').click();
  await page.click('#btnRun');
  await page.locator('#jobRows tr.error').waitFor();
  await rowOf(page, 'Scarico lungo').click();
  await page.click('#btnRun');
  await page.waitForFunction(() => /KB/.test(document.querySelector('#jobRows tr.running td.last')?.textContent || ''));
}

for (const viewport of [LAPTOP, { width: 1024, height: 768 }, PHONE]) {
  test(`at ${viewport.width}x${viewport.height} a real day's rows fit with the description in sight, and a toast wraps`, async () => {
    await heldDownload(async (port) => withSystem({}, async ({ page, server, root }) => {
      await openPage(page, server.url);
      await dayRows(page, root, port);
      assert.match(await rowOf(page, 'Ripetuto').locator('td.hour').innerText(), /10:00:00 - 18:00:00\s+\(0:15\)/);
      assert.match(await rowOf(page, 'Fallisce').locator('td.last').innerText(), /\d{4}-\d\d-\d\d\s+\d\d:\d\d:\d\d/);
      assert.deepEqual(await clipped(page, `.table-wrap, #jobRows td, #jobRows td :not(.sr)${viewport.width > 640 ? ', #jobs th:not(.icon)' : ''}`), []);
      const wrap = await page.locator('.table-wrap').boundingBox();
      for (const description of ['Ripetuto', 'Fallisce', 'Scarico lungo']) {
        const desc = rowOf(page, description).locator('td.desc');
        const box = await desc.boundingBox();
        assert.ok(box.x >= wrap.x - 1 && box.x + box.width <= wrap.x + wrap.width + 1, `${description}: description inside the list`);
        assert.ok(box.x + box.width <= viewport.width, `${description}: description in the window`);
        assert.ok(box.width >= 96, `${description}: description ${box.width} px wide`);
      }
      await page.screenshot({ path: join(ARTIFACTS, `day-${viewport.width}.png`) });

      // A refusal's reason is read whole: the toast wraps inside the window. (A profile is
      // not loaded while a job runs: a job of its own id is refused for the same reason.)
      await page.evaluate(() => run({ cmd: 'save_job', job: { id: '../fuori', mode: 'file_copy', description: 'x', enabled: true,
        days: 127, time_from: 0, time_to: 0, max_retry: 0, retry_wait: 0, repeat_every: 0, transfers: [] } }));
      const shown = page.locator('#toast.show.error');
      await shown.waitFor();
      const text = await shown.innerText();
      assert.match(text, /^id del job non valido: deve essere un semplice nome di file/);
      const box = await shown.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `toast ${JSON.stringify(box)} inside the window`);
      assert.deepEqual(await clipped(page, '#toast'), []);
      assert.notEqual(await shown.evaluate((t) => getComputedStyle(t).textOverflow), 'ellipsis');
    }, { viewport }));
  });
}
