// The web page in real headless Chromium against the real qmr-server, each test with a
// fresh root folder. Every test runs under the page's own security headers and fails on any
// violation of its content policy. Screenshots of the main view and the job editor go to
// artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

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

async function withSystem(options, body) {
  const root = mkdtempSync(join(tmpdir(), 'qmr-web-'));
  const server = await startServer({ root, ...options });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 800 } });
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

// Polls `condition` every 50 ms for at most `ms`; resolves with its last value.
async function eventually(condition, ms = 5000) {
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
