// The page's script: a client of the engine's WebSocket protocol. It keeps a copy of the
// engine's state, built from the snapshot and kept up to date by the numbered events, and
// sends commands. Everything it shows comes from the engine and is inserted as text, never
// as HTML.
'use strict';

const MODES = {
  download: { label: 'Download', icon: '\u2B07' },
  upload: { label: 'Upload', icon: '\u2B06' },
  application: { label: 'Applicazione', icon: '\u25B6' },
  file_copy: { label: 'Copia', icon: '\u2750' },
};

const DAYS = ['Dom', 'Lun', 'Mar', 'Mer', 'Gio', 'Ven', 'Sab'];

// A row's state in words, so that it is told by more than its colour.
const STATE_TEXT = {
  running: 'in esecuzione',
  error: 'ultima esecuzione fallita',
  enabled: 'abilitato',
  disabled: 'disabilitato',
};

const HINTS = {
  download: 'Sorgente: url ftp:// o http(s):// (caratteri jolly * ? # nel nome). Destinazione: file, o cartella che termina con \\.',
  upload: 'Sorgente: url ftp://, ftps:// o http(s):// (una cartella se termina con /). Destinazione: il file locale (caratteri jolly ammessi).',
  application: 'Programma, parametri e cartella di lavoro.',
  file_copy: 'Sorgente: file locale (caratteri jolly ammessi). Destinazione: file, o cartella che termina con \\.',
};

const PARAMS_HINT = ' Parametri di data: <yyyy> <MM> <dd> <HH> <mm> ..., con spostamento: <dd-1>, <MM+1>.';

const TOKEN_KEY = 'qmr-token';
const LOG_LIMIT = 500;
const RECONNECT_MS = 3000;
const TOAST_MS = 4000;

const state = { jobs: [], seq: 0, selected: null, watchdog: null, log: [] };

let token = '';
let socket = null;
let nextRequestId = 1;
const pending = new Map();
let editing = '';
// The id of a duplicate whose editor opens once its job event has been applied.
let editWhenArrives = null;
let toastTimer = null;

const $ = (id) => document.getElementById(id);

// ---- conversions ---------------------------------------------------------------------

function pad2(n) {
  return String(n).padStart(2, '0');
}

function hms(ms) {
  const s = Math.floor(Math.max(Number(ms) || 0, 0) / 1000);
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor(s / 60) % 60)}:${pad2(s % 60)}`;
}

function num(text) {
  const n = Number(text);
  return text === '' || text === null || text === undefined || Number.isNaN(n) ? 0 : n;
}

function msOf(text) {
  const parts = (text || '0:0:0').split(':');
  const h = num(parts[0]);
  const m = num(parts[1] ?? '');
  const s = num(parts[2] ?? '');
  return ((h * 60 + m) * 60 + s) * 1000;
}

function stamp(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace('T', ' ').slice(0, 19);
}

function withToken(url) {
  if (!token) return url;
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
}

function isRunning(job) {
  return job.running !== null && job.running !== undefined;
}

// The login that a stored password belongs to, read from the source as the transfer reads
// it (the engine does the same, and keeps a stored password only while it stays the same):
// for ftp:// and ftps:// the scheme, the host as written (ASCII case ignored), the port's
// value and the URL's user, the authority ending at the first "/" and the user information
// at the last "@"; for http:// and https:// where the HTTP client connects, the authority
// ending at the first "/", "?" or "#"; then the user field. A source the reader refuses
// gives a symbol equal to nothing, so no password is shown as kept for it.
function loginOf(source, user) {
  const text = source || '';
  const refused = Symbol('refused');
  const lowered = (s) => s.replace(/[A-Z]+/g, (c) => c.toLowerCase());
  const scheme = /^(ftps?|https?):\/\//i.exec(text)?.[1].toLowerCase();
  const key = (...parts) => JSON.stringify([...parts, user]);
  const decode = (s) => {
    const bytes = new TextEncoder().encode(s);
    const out = [];
    const hex = (b) => /[0-9A-Fa-f]/.test(String.fromCharCode(b));
    for (let i = 0; i < bytes.length; i++) {
      if (bytes[i] === 0x25 && i + 2 < bytes.length && hex(bytes[i + 1]) && hex(bytes[i + 2])) {
        out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
        i += 2;
      } else {
        out.push(bytes[i]);
      }
    }
    return new TextDecoder().decode(new Uint8Array(out));
  };
  if (scheme === 'ftp' || scheme === 'ftps') {
    const rest = text.slice(scheme.length + 3);
    const authority = rest.split('/')[0];
    const at = authority.lastIndexOf('@');
    const urlUser = at < 0 ? null : decode(authority.slice(0, at).split(':')[0]);
    const hostPart = authority.slice(at + 1);
    let host = hostPart;
    let portText = '';
    if (hostPart.startsWith('[')) {
      const close = hostPart.indexOf(']', 1);
      if (close < 0) return refused;
      host = hostPart.slice(1, close);
      if (hostPart[close + 1] === ':') portText = hostPart.slice(close + 2);
    } else if (hostPart.lastIndexOf(':') >= 0) {
      host = hostPart.slice(0, hostPart.lastIndexOf(':'));
      portText = hostPart.slice(hostPart.lastIndexOf(':') + 1);
    }
    const digits = /^\+?([0-9]+)$/.exec(portText);
    if (host === '' || (portText !== '' && (!digits || Number(digits[1]) > 65535))) return refused;
    return key(scheme, lowered(host), portText === '' ? null : Number(digits[1]), urlUser);
  }
  if (scheme === 'http' || scheme === 'https') {
    // The URL standard's reading, where it parts from the client's: a backslash in the
    // authority, a control character anywhere or a second "@" are refused by the client.
    // The client sends a blank as "%20".
    const wire = text.replaceAll(' ', '%20');
    const authority = wire.slice(scheme.length + 3).split(/[/?#]/)[0];
    if (/[\\]/.test(authority) || /[\x00-\x1f\x7f]/.test(wire) || authority.split('@').length > 2) return refused;
    let url;
    try {
      url = new URL(wire);
    } catch {
      return refused;
    }
    const port = url.port === '' ? (scheme === 'https' ? 443 : 80) : Number(url.port);
    const urlUser = authority.includes('@') ? authority.split('@')[0].split(':')[0] : null;
    // The client takes a non-ASCII host as its bytes, escapes decoded, where the URL
    // standard would give its ASCII form and lower its letters by Unicode's rules.
    const hostPart = authority.slice(authority.indexOf('@') + 1);
    const written = decode(hostPart.includes(':') ? hostPart.slice(0, hostPart.lastIndexOf(':')) : hostPart);
    return key(scheme, lowered(/[^\x00-\x7f]/.test(written) ? written : url.hostname), port, urlUser);
  }
  return key('', text, null, null);
}

function findJob(id) {
  return id === null || id === undefined ? undefined : state.jobs.find((j) => j.id === id);
}

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

// ---- toast and clock -----------------------------------------------------------------

function toast(text, error = false) {
  const t = $('toast');
  t.textContent = text;
  t.classList.toggle('error', error);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), TOAST_MS);
}

function drawClock() {
  const now = new Date();
  $('clockTime').textContent = `${pad2(now.getHours())}:${pad2(now.getMinutes())}:${pad2(now.getSeconds())}`;
  $('clockDate').textContent = now.toLocaleDateString('it-IT', {
    weekday: 'long', day: 'numeric', month: 'long', year: 'numeric',
  });
}

// ---- connection ----------------------------------------------------------------------

function setLink(connected) {
  const badge = $('link');
  badge.textContent = connected ? 'connesso' : 'non connesso';
  badge.classList.toggle('on', connected);
  badge.classList.toggle('off', !connected);
}

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const ws = new WebSocket(withToken(`${scheme}://${location.host}/api/ws`));
  socket = ws;
  ws.onopen = () => {
    if (socket === ws) setLink(true);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    setLink(false);
    const waiting = [...pending.values()];
    pending.clear();
    for (const entry of waiting) entry.reject(new Error('connessione persa'));
    setTimeout(connect, RECONNECT_MS);
  };
  ws.onmessage = (message) => {
    if (socket !== ws || ws.readyState !== WebSocket.OPEN) return;
    let data;
    try {
      data = JSON.parse(message.data);
    } catch {
      return;
    }
    if (!data || typeof data !== 'object') return;
    if (data.kind === 'event') onEvent(data);
    else if (data.kind === 'reply') onReply(data);
    else if (data.kind === 'error') toast(String(data.message), true);
  };
}

function send(command) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return Promise.reject(new Error('non connesso'));
  const id = nextRequestId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ request_id: id, command }));
  });
}

function rejectionText(rejection) {
  switch (rejection && rejection.type) {
    case 'unknown_job': return 'job non trovato';
    case 'running': return 'il job è in esecuzione';
    case 'invalid': return rejection.reason;
    default: return (rejection && rejection.message) || (rejection && rejection.type) || '';
  }
}

function onReply(message) {
  const entry = pending.get(message.request_id);
  if (!entry) return;
  pending.delete(message.request_id);
  const result = message.result || {};
  if ('Ok' in result) entry.resolve(result.Ok);
  else entry.reject(new Error(rejectionText(result.Err)));
}

// Every command of the page goes through here: a success text when given, an error toast
// on failure; the caller gets the reply, or null on failure.
function run(command, done) {
  return send(command).then(
    (reply) => {
      if (done) toast(done);
      return reply;
    },
    (error) => {
      toast(error.message, true);
      return null;
    },
  );
}

// ---- events --------------------------------------------------------------------------

function onEvent(message) {
  const ev = message.event || {};
  if (ev.type === 'snapshot') {
    applySnapshot(message.seq, ev);
    return;
  }
  if (message.seq !== state.seq + 1) {
    // A gap: drop this connection; the next one starts from a fresh snapshot.
    if (socket) socket.close();
    return;
  }
  state.seq = message.seq;
  switch (ev.type) {
    case 'job':
      applyJob(ev);
      ownSaves.delete(ev.id);
      openPendingEditor();
      break;
    case 'job_removed':
      applyRemoved(ev.id);
      break;
    case 'order':
      applyOrder(ev.ids || []);
      break;
    case 'progress': {
      const job = findJob(ev.id);
      if (!job) break;
      job.running = ev.status;
      const row = rowOf(ev.id);
      if (row) row.querySelector('td.last').textContent = ev.status;
      break;
    }
    case 'watchdog':
      state.watchdog = ev.watchdog;
      break;
    case 'log':
      state.log.push(ev);
      if (state.log.length > LOG_LIMIT) state.log.shift();
      appendLog(ev);
      break;
    default:
      break;
  }
}

function applySnapshot(seq, ev) {
  state.seq = seq;
  state.jobs = ev.jobs || [];
  state.watchdog = ev.watchdog || null;
  state.log = (ev.log || []).slice(-LOG_LIMIT);
  $('instance').textContent = ev.instance ? `(${ev.instance})` : '';
  renderJobs();
  fillLog();
  openPendingEditor();
}

function openPendingEditor() {
  if (editWhenArrives === null || !findJob(editWhenArrives)) return;
  const id = editWhenArrives;
  editWhenArrives = null;
  // Another dialog opened meanwhile: the copy stays selected, the dialog is not replaced.
  if (document.querySelector('dialog[open]')) return;
  editJob(id);
}

// ---- drawing -------------------------------------------------------------------------
//
// With thousands of jobs a rebuilt table takes seconds to lay out, so an event changes only
// the rows it touches; the table always ends as a rebuild from `state.jobs` would draw it.

// The table's rows by job id, so that an event finds its row without a scan.
let rowsById = new Map();
// Each row has an id of its own, named by the grid as its active row.
let rowSerial = 0;

function rowOf(id) {
  return rowsById.get(id) || null;
}

function rowState(job) {
  if (isRunning(job)) return 'running';
  if (job.last_error) return 'error';
  return job.enabled ? 'enabled' : 'disabled';
}

// A table cell in the grid's terms, so that its role stays whatever the layout.
function cell(props, children = []) {
  const node = el('td', props, children);
  node.setAttribute('role', 'gridcell');
  return node;
}

function rowCells(job, index) {
  const mode = MODES[job.mode] || { label: String(job.mode), icon: '?' };
  const rowClass = rowState(job);
  const icon = el('span', { text: mode.icon });
  icon.setAttribute('aria-hidden', 'true');
  const cells = [
    cell({ class: 'icon', title: mode.label }, [icon, el('span', { class: 'sr', text: mode.label })]),
    cell({ class: 'num', text: String(index + 1) }),
    cell({ class: 'hour', text: job.hour }),
  ];
  for (let d = 0; d < 7; d++) {
    const on = ((job.days >> d) & 1) === 1;
    // The day's name shows only where the table is laid out as cards (narrow screens).
    cells.push(cell({ class: on ? 'day on' : 'day' }, on ? [el('span', { class: 'dname', text: DAYS[d] }), '\u2714'] : []));
  }
  cells.push(cell({ class: 'state' }, [el('span', { class: `mark ${rowClass}`, text: STATE_TEXT[rowClass] })]));
  cells.push(cell({ class: 'last', text: isRunning(job) ? job.running : stamp(job.last_execution) }));
  cells.push(cell({ class: 'desc', text: job.description }));
  return cells;
}

function fillRow(row, job, index) {
  row.replaceChildren(...rowCells(job, index));
  const selected = job.id === state.selected;
  row.setAttribute('aria-selected', String(selected));
  row.className = rowState(job) + (selected ? ' selected' : '');
}

function newRow(job, index) {
  const row = el('tr', { id: `jobrow-${++rowSerial}`, dataset: { id: job.id } });
  row.setAttribute('role', 'row');
  fillRow(row, job, index);
  rowsById.set(job.id, row);
  return row;
}

function renderJobs() {
  rowsById = new Map();
  $('jobRows').replaceChildren(...state.jobs.map((job, index) => newRow(job, index)));
  rowsChanged();
}

// After the rows changed: the grid's active row, the detail panel, an open editor's job.
function rowsChanged() {
  showActiveRow();
  renderDetail();
  checkEditor();
}

// A row per job id: a list that names a job twice (which the engine never sends) is drawn
// whole, as it stands.
function rowsMatchJobs() {
  return rowsById.size === state.jobs.length;
}

function applyJob(ev) {
  const index = state.jobs.findIndex((j) => j.id === ev.id);
  const row = rowOf(ev.id);
  if (index >= 0) {
    state.jobs[index] = ev;
    if (row) fillRow(row, ev, index);
  } else {
    state.jobs.push(ev);
    if (!row) $('jobRows').append(newRow(ev, state.jobs.length - 1));
  }
  if (!row !== (index < 0) || !rowsMatchJobs()) renderJobs();
  else rowsChanged();
}

function applyRemoved(id) {
  const removedAt = state.jobs.findIndex((j) => j.id === id);
  state.jobs = state.jobs.filter((j) => j.id !== id);
  if (state.selected === id) state.selected = null;
  const row = rowOf(id);
  if (row) {
    row.remove();
    rowsById.delete(id);
  }
  if (!rowsMatchJobs()) {
    renderJobs();
    return;
  }
  renumberRows(removedAt);
  rowsChanged();
}

function applyOrder(ids) {
  const byId = new Map(state.jobs.map((j) => [j.id, j]));
  // The rows stand in the order of the list as it was, so a job's old place is its row's.
  const was = new Map(state.jobs.map((j, i) => [j.id, i]));
  state.jobs = ids.map((id) => byId.get(id)).filter((j) => j !== undefined);
  const named = new Set(state.jobs.map((j) => j.id));
  if (named.size !== state.jobs.length) {
    renderJobs();
    return;
  }
  for (const [id, row] of rowsById) {
    if (named.has(id)) continue;
    row.remove();
    rowsById.delete(id);
  }
  if (!rowsMatchJobs()) {
    renderJobs();
    return;
  }
  const places = state.jobs.map((job) => was.get(job.id));
  placeRows(places);
  // Only the rows between the first and the last that changed place get a new number.
  const first = places.findIndex((place, i) => place !== i);
  if (first >= 0) renumberRows(first, places.findLastIndex((place, i) => place !== i) + 1);
  rowsChanged();
}

// Puts the rows in the order of `state.jobs`, moving as few as it can: the rows that keep
// their relative order (a longest increasing run of their old places) stay where they are.
function placeRows(places) {
  const body = $('jobRows');
  const rows = state.jobs.map((job) => rowOf(job.id));
  const staying = longestIncreasing(places);
  let next = null;
  for (let i = rows.length - 1; i >= 0; i--) {
    if (!staying.has(i) || rows[i].parentNode !== body) body.insertBefore(rows[i], next);
    next = rows[i];
  }
}

// The indexes of one longest strictly increasing subsequence of `values`.
function longestIncreasing(values) {
  const tails = [];
  const before = new Array(values.length);
  for (let i = 0; i < values.length; i++) {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[tails[mid]] < values[i]) lo = mid + 1;
      else hi = mid;
    }
    before[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  }
  const out = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = before[i]) out.add(i);
  return out;
}

// The "#" column after rows came, went or moved, from the row at `from` to the one before
// `to`; only the numbers that changed are written, into the cell's own text node.
function renumberRows(from = 0, to = Infinity) {
  const rows = $('jobRows').rows;
  for (let i = Math.max(from, 0); i < Math.min(to, rows.length); i++) {
    const text = rows[i].cells[1].firstChild;
    const number = String(i + 1);
    if (text.nodeValue !== number) text.nodeValue = number;
  }
}

function renderDetail() {
  const job = findJob(state.selected);
  $('preview').replaceChildren(...(job ? job.preview : []).map((line) => el('li', { text: line })));
  const present = job !== undefined;
  const idle = present && !isRunning(job);
  $('btnEdit').disabled = !idle;
  $('btnDelete').disabled = !idle;
  $('btnDuplicate').disabled = !present;
  $('btnLog').disabled = !present;
  $('btnRun').disabled = !(idle && job.enabled);
  // A button that the change disabled loses the focus: it goes to the list, not to the
  // page's body, where a keyboard user would have to start over.
  const focus = document.activeElement;
  if (focus && focus.disabled && focus.closest('.toolbar')) $('jobs').focus({ preventScroll: true });
}

// The grid keeps the focus; the selected row is its active descendant, which is what a
// screen reader announces as the selection moves.
function showActiveRow() {
  const row = rowOf(state.selected);
  if (row) $('jobs').setAttribute('aria-activedescendant', row.id);
  else $('jobs').removeAttribute('aria-activedescendant');
}

function markSelected(id, selected) {
  const row = rowOf(id);
  if (!row) return null;
  row.classList.toggle('selected', selected);
  row.setAttribute('aria-selected', String(selected));
  return row;
}

function select(id) {
  markSelected(state.selected, false);
  state.selected = id;
  const row = markSelected(id, true);
  if (row) {
    row.scrollIntoView({ block: 'nearest' });
    // Rows out of sight are laid out only as they come into it, and only then take their
    // real height: once they have (two frames on), the selected row is brought into sight
    // again.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (state.selected === id) row.scrollIntoView({ block: 'nearest' });
    }));
  }
  showActiveRow();
  renderDetail();
}

function appendLogLine(line, panel = $('appLog')) {
  panel.append(el('div', { class: 'line' }, [el('span', { class: 'time', text: stamp(line.at).slice(11, 19) }),
    document.createTextNode(line.message)]));
  while (panel.childElementCount > LOG_LIMIT) panel.firstElementChild.remove();
}

// The panel is a live region (a log) that reads out each new line, the starts and ends of
// runs among them. A snapshot's lines are the past, not news: they are put into a new panel
// that takes the old one's place whole.
function fillLog() {
  const old = $('appLog');
  const panel = old.cloneNode(false);
  for (const line of state.log) appendLogLine(line, panel);
  old.replaceWith(panel);
  scrollLog();
}

function scrollLog() {
  const panel = $('appLog');
  panel.scrollTop = panel.scrollHeight;
}

function appendLog(line) {
  appendLogLine(line);
  scrollLog();
}

// ---- job editor ----------------------------------------------------------------------

function transferForm(mode, transfer) {
  const remote = mode === 'download' || mode === 'upload';
  const app = mode === 'application';
  const text = (field, label, value, full = true, extra = {}) => {
    const input = el('input', { type: 'text', value: value || '', dataset: { field }, ...extra });
    return el('label', { class: full ? 'full' : '' }, [label, input]);
  };
  const check = (field, label, checked) =>
    el('label', { class: 'check' }, [el('input', { type: 'checkbox', checked, dataset: { field } }), ` ${label}`]);

  const remove = el('button', { type: 'button', class: 'small', text: 'rimuovi' });
  const form = el('fieldset', { class: 'transfer' }, [
    el('legend', { text: 'Trasferimento' }),
    el('div', { class: 'head' }, [check('enabled', 'abilitato', transfer.enabled), remove]),
    text('source', app ? 'Applicazione' : 'Sorgente', transfer.source),
    text('dest', app ? 'Parametri' : 'Destinazione', transfer.dest),
  ]);
  remove.addEventListener('click', () => {
    form.remove();
    numberTransfers();
  });
  if (app) form.append(text('from_folder', 'Cartella di lavoro', transfer.from_folder));
  if (remote) {
    form.append(text('user', 'Utente', transfer.user, false, { autocomplete: 'off' }));
    const password = el('input', {
      type: 'password',
      autocomplete: 'new-password',
      placeholder: transfer.has_password ? '(invariata)' : '',
      dataset: { field: 'password' },
    });
    form.append(el('label', {}, ['Password', password]));
    form.append(check('passive', 'FTP passivo', transfer.passive));
    form.append(check('delete_dest_first', 'elimina il file prima', transfer.delete_dest_first));
    if (transfer.has_password) {
      // The stored password stays only with the login it was typed for: the placeholder
      // says so while server and user are those it was stored with.
      const stored = loginOf(transfer.source, transfer.user);
      const field = (name) => form.querySelector(`[data-field="${name}"]`);
      const follow = () => {
        const same = loginOf(field('source').value, field('user').value) === stored;
        password.placeholder = same ? '(invariata)' : '';
      };
      field('source').addEventListener('input', follow);
      field('user').addEventListener('input', follow);
    }
  }
  return form;
}

// Each transfer form is a group named by its place: "Trasferimento 1", "Trasferimento 2"...
function numberTransfers() {
  [...$('transfers').querySelectorAll('fieldset.transfer')].forEach((form, i) => {
    form.querySelector('legend').textContent = `Trasferimento ${i + 1}`;
  });
}

function readTransfers() {
  return [...$('transfers').querySelectorAll('fieldset.transfer')].map((form) => {
    const value = (field, fallback) => {
      const input = form.querySelector(`[data-field="${field}"]`);
      if (!input) return fallback;
      return input.type === 'checkbox' ? input.checked : input.value;
    };
    return {
      enabled: value('enabled', true),
      source: value('source', ''),
      user: value('user', ''),
      password: value('password', ''),
      dest: value('dest', ''),
      from_folder: value('from_folder', ''),
      delete_dest_first: value('delete_dest_first', false),
      passive: value('passive', true),
    };
  });
}

function showTransfers(mode, transfers) {
  $('hint').textContent = (HINTS[mode] || '') + PARAMS_HINT;
  $('transfers').replaceChildren(...transfers.map((t) => transferForm(mode, t)));
  numberTransfers();
}

function updateTimeTo() {
  $('fTo').disabled = !(num($('fRepeat').value) > 0);
}

// ---- dialogs that send a command -------------------------------------------------------
//
// Each opening of a dialog is a record of its own. The dialog stays open with what was
// typed until the engine answers Ok, and a refusal shows inside it. A reply acts only on the
// opening that sent its command: when that one was closed (or the dialog opened again)
// meanwhile, the reply is only told in a toast, and never closes or blocks another opening.
const openings = new Map();

function openDialog(dialog, opening) {
  opening.saving = false;
  openings.set(dialog.id, opening);
  setBusy(dialog, false);
  dialog.querySelector('.refusal').textContent = '';
  for (const input of dialog.querySelectorAll('input[type=number]')) checkNumber(input);
  dialog.returnValue = '';
  dialog.showModal();
  return opening;
}

function isCurrent(dialog, opening) {
  return opening !== undefined && openings.get(dialog.id) === opening && dialog.open;
}

function setBusy(dialog, busy) {
  dialog.querySelector('button[value=save]').disabled = busy;
}

// Sends `command` for the opening; resolves with the reply, or null when it failed. `what`
// names the object in the toast of a late reply.
function dialogCommand(dialog, opening, command, done, what = '') {
  opening.saving = true;
  setBusy(dialog, true);
  dialog.querySelector('.refusal').textContent = '';
  return send(command).then(
    (reply) => {
      opening.saving = false;
      const current = isCurrent(dialog, opening);
      if (current) dialog.close('save');
      toast(current || !what ? done : `${done}: ${what}`);
      return reply;
    },
    (error) => {
      opening.saving = false;
      if (!isCurrent(dialog, opening)) {
        toast(`Non salvato${what ? ` (${what})` : ''}: ${error.message}`, true);
      } else {
        setBusy(dialog, false);
        dialog.querySelector('.refusal').textContent = `Non salvato: ${error.message}`;
      }
      return null;
    },
  );
}

// The browser's own message for a number out of range comes in the browser's language and
// does not say that only whole numbers go: the page says it in its own.
function checkNumber(input) {
  const v = input.validity;
  const wrong = v.badInput || v.rangeUnderflow || v.rangeOverflow || v.stepMismatch;
  const bound = (text) => Number(text).toLocaleString('it-IT');
  const range = input.max === '' ? `da ${bound(input.min)} in su` : `da ${bound(input.min)} a ${bound(input.max)}`;
  input.setCustomValidity(wrong ? `Serve un numero intero ${range}.` : '');
}

// ---- job editor: opening, saving, another operator's change ----------------------------

// The open job editor: `id` is `editing` of this opening, `base` the job as the editor was
// filled from it, `stored` the job as the engine has it now, `conflict` what another
// operator did meanwhile (null, 'changed' or 'deleted').
let jobEditor;
// What this page last sent for a job, until the job's event has come: a change that is the
// page's own earlier save, arriving in an editor opened after it, is told as such.
const ownSaves = new Map();

// The fields of a job that the editor shows, as one comparable text.
function editableOf(job, withPassword = true) {
  return JSON.stringify([job.mode, job.enabled, job.description, job.days, job.time_from, job.time_to,
    job.max_retry, job.retry_wait, job.repeat_every,
    (job.transfers || []).map((t) => [t.enabled, t.source, t.user, t.dest, t.from_folder, t.delete_dest_first,
      t.passive, ...(withPassword ? [Boolean(t.has_password)] : [])])]);
}

function fillEditor(job) {
  $('jobTitle').textContent = job ? `Modifica: ${job.description}` : 'Nuovo job';
  $('fMode').value = job ? job.mode : 'download';
  $('fEnabled').checked = job ? job.enabled : true;
  $('fDesc').value = job ? job.description : '';
  $('fFrom').value = job ? hms(job.time_from) : '00:00:00';
  $('fTo').value = job ? hms(job.time_to) : hms(86399000);
  $('fRepeat').value = job ? job.repeat_every / 60000 : 0;
  $('fRetries').value = job ? job.max_retry : 0;
  $('fWait').value = job ? Math.round(job.retry_wait / 1000) : 0;
  for (const box of $('fDays').querySelectorAll('input')) {
    box.checked = job ? ((job.days >> Number(box.dataset.day)) & 1) === 1 : true;
  }
  updateTimeTo();
  showTransfers($('fMode').value, job ? job.transfers : []);
  for (const input of $('formJob').querySelectorAll('input[type=number]')) checkNumber(input);
}

function editJob(id) {
  const job = findJob(id);
  if (job && isRunning(job)) return;
  editing = job ? job.id : '';
  fillEditor(job);
  jobEditor = { id: editing, base: job || null, stored: job || null, conflict: null };
  showConflict(jobEditor);
  openDialog($('dlgJob'), jobEditor);
}

function readJob() {
  let days = 0;
  for (const box of $('fDays').querySelectorAll('input')) if (box.checked) days += 2 ** Number(box.dataset.day);
  const fromText = $('fFrom').value;
  const from = msOf(fromText);
  let to = msOf($('fTo').value);
  if (to < from) to = from;
  return {
    id: editing,
    mode: $('fMode').value,
    description: $('fDesc').value || fromText.slice(0, 5),
    enabled: $('fEnabled').checked,
    days,
    time_from: from,
    time_to: to,
    max_retry: num($('fRetries').value),
    retry_wait: num($('fWait').value) * 1000,
    repeat_every: num($('fRepeat').value) * 60000,
    transfers: readTransfers(),
  };
}

function saveJob() {
  const dialog = $('dlgJob');
  const opening = jobEditor;
  if (!isCurrent(dialog, opening) || opening.saving) return;
  // Over another operator's change (or deletion) the user chooses first.
  if (opening.conflict && opening.acknowledged !== editableOrNone(opening.stored)) {
    askConflict(opening);
    return;
  }
  const job = readJob();
  if (job.id) ownSaves.set(job.id, editableOf(job, false));
  dialogCommand(dialog, opening, { cmd: 'save_job', job }, 'Salvato', job.description).then((reply) => {
    if (reply && reply.type === 'created') select(reply.id);
    if (reply) return;
    if (ownSaves.get(job.id) === editableOf(job, false)) ownSaves.delete(job.id);
    checkEditor();
  });
}

function editableOrNone(job) {
  return job ? editableOf(job) : '';
}

// Called after every change of the jobs: an open editor whose job another operator changed
// or deleted says so inside it, with the stored values to compare.
function checkEditor() {
  const opening = jobEditor;
  if (!isCurrent($('dlgJob'), opening) || !opening.id || opening.saving) return;
  const stored = findJob(opening.id) || null;
  const key = editableOrNone(stored);
  const conflict = !stored ? 'deleted' : key !== editableOf(opening.base) ? 'changed' : null;
  if (conflict === opening.conflict && key === editableOrNone(opening.stored)) return;
  opening.conflict = conflict;
  opening.stored = stored;
  if (stored) {
    const mine = editableOf(stored, false);
    if (ownSaves.get(opening.id) === mine) opening.ownKey = mine;
    opening.own = opening.ownKey === mine;
  }
  showConflict(opening);
}

const CHANGE_TEXTS = [
  ['Modalità', (j) => (MODES[j.mode] || { label: String(j.mode) }).label],
  ['Abilitato', (j) => (j.enabled ? 'sì' : 'no')],
  ['Descrizione', (j) => j.description],
  ['Ora', (j) => hms(j.time_from)],
  ['Fino alle', (j) => hms(j.time_to)],
  ['Ripeti ogni (minuti)', (j) => String(j.repeat_every / 60000)],
  ['Tentativi massimi', (j) => String(j.max_retry)],
  ['Secondi tra i tentativi', (j) => String(Math.round(j.retry_wait / 1000))],
  ['Giorni', (j) => DAYS.filter((_, d) => ((j.days >> d) & 1) === 1).join(' ') || 'nessuno'],
];

const TRANSFER_TEXTS = [
  ['abilitato', (t) => (t.enabled ? 'sì' : 'no')],
  ['Sorgente', (t) => t.source],
  ['Destinazione', (t) => t.dest],
  ['Cartella di lavoro', (t) => t.from_folder],
  ['Utente', (t) => t.user],
  ['Password', (t) => (t.has_password ? 'salvata' : 'nessuna')],
  ['FTP passivo', (t) => (t.passive ? 'sì' : 'no')],
  ['elimina il file prima', (t) => (t.delete_dest_first ? 'sì' : 'no')],
];

// The stored values that differ from those the editor was filled with.
function changedValues(base, stored) {
  const out = [];
  for (const [label, text] of CHANGE_TEXTS) {
    if (text(base) !== text(stored)) out.push([label, text(stored)]);
  }
  const count = Math.max(base.transfers.length, stored.transfers.length);
  for (let i = 0; i < count; i++) {
    const [was, now] = [base.transfers[i], stored.transfers[i]];
    const label = `Trasferimento ${i + 1}`;
    if (!now) out.push([label, 'rimosso']);
    else {
      const parts = TRANSFER_TEXTS.filter(([, text]) => !was || text(was) !== text(now)).map(([name, text]) => `${name}: ${text(now)}`);
      if (parts.length) out.push([label, (was ? '' : 'aggiunto; ') + parts.join('; ')]);
    }
  }
  return out;
}

function showConflict(opening) {
  $('jobConflict').hidden = !opening.conflict;
  $('conflictAsk').textContent = '';
  if (!opening.conflict) return;
  const deleted = opening.conflict === 'deleted';
  let text = 'Un altro utente ha modificato questo job dopo l\'apertura dell\'editor. Valori salvati ora:';
  if (deleted) text = 'Un altro utente ha eliminato questo job dopo l\'apertura dell\'editor.';
  else if (opening.own) text = 'Il salvataggio precedente di questo job è arrivato dopo l\'apertura dell\'editor. Valori salvati ora:';
  $('conflictText').textContent = text;
  const values = deleted ? [] : changedValues(opening.base, opening.stored);
  $('conflictValues').replaceChildren(...values.map(([label, value]) =>
    el('li', {}, [el('span', { class: 'label', text: `${label}: ` }), value])));
  $('btnReload').hidden = deleted;
  $('btnOverwrite').textContent = deleted ? 'Aggiungi di nuovo' : 'Sovrascrivi';
}

function askConflict(opening) {
  if (opening.conflict === 'deleted') {
    const lost = [...$('transfers').querySelectorAll('[data-field=password]')].some((p) => p.placeholder && !p.value);
    $('conflictAsk').textContent = 'Salvare lo aggiunge di nuovo come nuovo job: aggiungerlo di nuovo?' +
      (lost ? ' Le password salvate sono state eliminate con il job: vanno scritte di nuovo.' : '');
  } else {
    $('conflictAsk').textContent = 'Salvare sopra le sue modifiche? "Sovrascrivi" salva i valori di questo editor, ' +
      '"Ricarica il job salvato" li sostituisce con quelli salvati.';
  }
  $('btnOverwrite').focus();
}

// "Sovrascrivi" / "Aggiungi di nuovo": the change shown is taken as seen, and the editor's
// values are saved through the form's checks.
function overwriteStored() {
  const opening = jobEditor;
  if (!isCurrent($('dlgJob'), opening) || opening.saving || !opening.conflict) return;
  opening.acknowledged = editableOrNone(opening.stored);
  $('formJob').requestSubmit();
}

function reloadStored() {
  const opening = jobEditor;
  if (!isCurrent($('dlgJob'), opening) || opening.saving || !opening.stored) return;
  fillEditor(opening.stored);
  opening.base = opening.stored;
  opening.conflict = null;
  showConflict(opening);
  $('jobError').textContent = '';
  $('fDesc').focus();
}

// ---- toolbar -------------------------------------------------------------------------

function duplicateSelected() {
  run({ cmd: 'duplicate_job', id: state.selected }).then((reply) => {
    if (!reply || reply.type !== 'created') return;
    select(reply.id);
    // The reply may come before the copy's job event: open the editor once it is there.
    editWhenArrives = reply.id;
    openPendingEditor();
  });
}

function deleteSelected() {
  const job = findJob(state.selected);
  if (!job) return;
  const confirmed = confirm(`Eliminare "${job.description}"?`);
  // The confirmation gave the focus back to "Elimina", which its job's removal disables: the
  // keyboard goes on from the list.
  $('jobs').focus({ preventScroll: true });
  if (!confirmed) return;
  run({ cmd: 'delete_job', id: job.id }, 'Eliminato');
}

function showLog() {
  const job = findJob(state.selected);
  const description = job ? job.description : '';
  run({ cmd: 'job_log', id: state.selected }).then((reply) => {
    if (!reply) return;
    $('textTitle').textContent = `Log: ${description}`;
    $('textBody').textContent = reply.text || '(vuoto)';
    $('dlgText').showModal();
  });
}

function openWatchdog() {
  const w = state.watchdog || {};
  $('wEnabled').checked = Boolean(w.enabled);
  $('wAddress').value = w.address || '';
  $('wPort').value = w.port ?? 0;
  $('wInterval').value = w.interval ?? 2000;
  $('wLabel').value = w.label || '';
  openDialog($('dlgWatchdog'), {});
}

function saveWatchdog() {
  const dialog = $('dlgWatchdog');
  const opening = openings.get(dialog.id);
  if (!isCurrent(dialog, opening) || opening.saving) return;
  const watchdog = {
    enabled: $('wEnabled').checked,
    address: $('wAddress').value,
    port: num($('wPort').value),
    interval: num($('wInterval').value),
    label: $('wLabel').value,
  };
  dialogCommand(dialog, opening, { cmd: 'set_watchdog', watchdog }, 'Monitor salvato');
}

function exportProfile() {
  run({ cmd: 'export_profile' }).then((reply) => {
    if (!reply) return;
    const blob = new Blob([reply.text], { type: 'application/xml' });
    const url = URL.createObjectURL(blob);
    const link = el('a', { href: url, download: `Quillmere_Profilo_${new Date().toISOString().slice(0, 10)}.xml` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  });
}

function importChosen() {
  const chooser = $('importFile');
  const file = chooser.files && chooser.files[0];
  chooser.value = '';
  if (!file) return;
  file.text().then((content) => {
    // Every job is replaced: the question says how many the file brings, and says it plainly
    // when that is none (an empty file, another program's XML).
    const count = profileJobCount(content);
    const question = count === 0
      ? `Il profilo non contiene alcun job: caricando "${file.name}" vengono eliminati tutti i job attuali. Caricarlo comunque?`
      : `Caricare il profilo "${file.name}" (${count} job)? I job attuali vengono sostituiti.`;
    if (confirm(question)) run({ cmd: 'import_profile', content }, 'Profilo caricato');
  });
}

// The number of jobs that the engine reads from a profile: the elements of the second level
// whose name, without a namespace prefix, begins with "Row" in any ASCII case. Comments,
// CDATA sections, declarations and processing instructions hold none.
function profileJobCount(text) {
  const tag = /<(\/?)([^\s/>]*)/y;
  let depth = 0;
  let count = 0;
  for (let i = text.indexOf('<'); i >= 0; i = text.indexOf('<', i)) {
    const skip = [['<!--', '-->'], ['<![CDATA[', ']]>'], ['<?', '?>']].find(([open]) => text.startsWith(open, i));
    if (skip) {
      i = skipPast(text, skip[1], i + skip[0].length);
      continue;
    }
    if (text.startsWith('<!', i)) {
      i = skipDeclaration(text, i);
      continue;
    }
    tag.lastIndex = i;
    const [, closing, name] = tag.exec(text);
    const end = tagEnd(text, i);
    if (closing) depth = Math.max(depth - 1, 0);
    else {
      if (depth === 1 && /^row/i.test(name.slice(name.indexOf(':') + 1))) count += 1;
      if (text[end - 1] !== '/') depth += 1;
    }
    i = end + 1;
  }
  return count;
}

function skipPast(text, close, from) {
  const at = text.indexOf(close, from);
  return at < 0 ? text.length : at + close.length;
}

// A document type declaration may hold an internal subset in brackets, with markup inside.
function skipDeclaration(text, from) {
  let bracket = false;
  for (let i = from + 2; i < text.length; i++) {
    if (text[i] === '[') bracket = true;
    else if (text[i] === ']') bracket = false;
    else if (text[i] === '>' && !bracket) return i + 1;
  }
  return text.length;
}

// The index of the ">" that ends the tag at `from`: one inside a quoted attribute value does not.
function tagEnd(text, from) {
  let quote = '';
  for (let i = from + 1; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '>') return i;
  }
  return text.length;
}

// ---- keyboard ------------------------------------------------------------------------

// The job a movement key selects, from the selected job's place (-1: none in the list);
// null when the key does nothing there.
function movedTo(key, index, count) {
  const page = Math.max(1, rowsPerPage());
  const targets = {
    ArrowDown: index + 1,
    ArrowUp: index < 0 ? -1 : index - 1,
    PageDown: Math.min(index + page, count - 1),
    PageUp: index < 0 ? -1 : Math.max(index - page, 0),
    Home: 0,
    End: count - 1,
  };
  const target = targets[key];
  return target === undefined || target < 0 || target >= count || target === index ? null : target;
}

// How many rows the list shows at once, for Page Up and Page Down.
function rowsPerPage() {
  const wrap = $('jobs').parentElement;
  const row = rowOf(state.selected) || $('jobRows').rows[0];
  const height = row ? row.getBoundingClientRect().height : 0;
  if (!height) return 1;
  return Math.floor((wrap.clientHeight - $('jobs').tHead.getBoundingClientRect().height) / height);
}

function onKey(event) {
  if (document.querySelector('dialog[open]')) return;
  const index = state.jobs.findIndex((j) => j.id === state.selected);
  const focus = document.activeElement;
  const onList = !focus || focus === document.body || focus === $('jobs');
  let handled = false;
  if (event.key === 'Enter') {
    // On a button, link or field Enter does what that control says; the job list's Enter
    // applies only on the list itself or with the focus nowhere.
    if (onList && index >= 0) {
      editJob(state.jobs[index].id);
      handled = true;
    }
  } else if (!event.altKey && !event.ctrlKey && !event.metaKey) {
    const target = movedTo(event.key, index, state.jobs.length);
    if (target !== null) {
      select(state.jobs[target].id);
      // From nowhere the focus goes to the list, whose active row a screen reader tells.
      if (onList) $('jobs').focus({ preventScroll: true });
      handled = true;
    }
  }
  if (handled) event.preventDefault();
}

// ---- start ---------------------------------------------------------------------------

// The browser may refuse local storage (site data blocked): the page then keeps the token
// for this load only and asks for it again on the next one.
function storedToken() {
  try {
    return localStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function storeToken(value) {
  try {
    localStorage.setItem(TOKEN_KEY, value);
  } catch {
    // Kept in memory only.
  }
}

// A token in the page's address is read once and then taken out of the address bar and of
// the history entry, so that it is not left on screen, in the history or in a bookmark.
function takeTokenFromAddress() {
  const url = new URL(location.href);
  if (!url.searchParams.has('token')) return '';
  const value = url.searchParams.get('token');
  url.searchParams.delete('token');
  try {
    history.replaceState(history.state, '', url.href);
  } catch {
    // The address stays as it was; the token is still used.
  }
  return value;
}

// A refusal that no token can mend (the server does not accept the host name the page was
// opened with): the user reads the server's own reason.
async function showRefusal(answer) {
  let text = '';
  try {
    text = await answer.text();
  } catch {
    // The reason did not arrive; the status still tells.
  }
  $('textTitle').textContent = 'Accesso rifiutato dal server';
  $('textBody').textContent = text || `errore ${answer.status}`;
  $('dlgText').showModal();
}

function wire() {
  const days = $('fDays');
  DAYS.forEach((name, d) => {
    days.append(el('label', {}, [el('input', { type: 'checkbox', dataset: { day: String(d) } }), ` ${name}`]));
  });

  const rows = $('jobRows');
  rows.addEventListener('click', (e) => {
    const row = e.target.closest('tr');
    if (row) select(row.dataset.id);
  });
  rows.addEventListener('dblclick', (e) => {
    const row = e.target.closest('tr');
    if (row) editJob(row.dataset.id);
  });

  $('btnAdd').addEventListener('click', () => editJob(null));
  $('btnEdit').addEventListener('click', () => editJob(state.selected));
  $('btnDuplicate').addEventListener('click', duplicateSelected);
  $('btnDelete').addEventListener('click', deleteSelected);
  $('btnRun').addEventListener('click', () => run({ cmd: 'run_now', id: state.selected }));
  $('btnLog').addEventListener('click', showLog);
  $('btnWatchdog').addEventListener('click', openWatchdog);
  $('btnExport').addEventListener('click', exportProfile);
  $('btnImport').addEventListener('click', () => $('importFile').click());
  $('importFile').addEventListener('change', importChosen);

  $('fRepeat').addEventListener('input', updateTimeTo);
  $('fMode').addEventListener('change', () => {
    const carried = readTransfers().map((t) => ({ ...t, password: '', has_password: false }));
    showTransfers($('fMode').value, carried);
  });
  $('btnAddTransfer').addEventListener('click', () => {
    $('transfers').append(transferForm($('fMode').value, {
      enabled: true, source: '', user: '', has_password: false, dest: '', from_folder: '',
      delete_dest_first: false, passive: true,
    }));
    numberTransfers();
  });
  // "Annulla" is no submit button, so that Enter in a field submits through "Salva", the
  // form's default button, with the form's checks.
  for (const button of document.querySelectorAll('dialog button[value=cancel]')) {
    button.addEventListener('click', () => button.closest('dialog').close('cancel'));
  }
  // "Salva" (or Enter in a field) sends after the form's checks; the dialog closes only once
  // the engine has answered Ok.
  for (const [form, save] of [['formJob', saveJob], ['formWatchdog', saveWatchdog]]) {
    $(form).addEventListener('submit', (event) => {
      event.preventDefault();
      save();
    });
  }
  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.addEventListener('close', () => {
      if (!dialog.open) openings.delete(dialog.id);
    });
  }
  for (const input of document.querySelectorAll('input[type=number]')) {
    input.addEventListener('input', () => checkNumber(input));
  }
  $('btnReload').addEventListener('click', reloadStored);
  $('btnOverwrite').addEventListener('click', overwriteStored);

  document.addEventListener('keydown', onKey);
}

async function start() {
  token = takeTokenFromAddress() || storedToken();
  wire();
  renderDetail();
  drawClock();
  setInterval(drawClock, 1000);
  try {
    const answer = await fetch(withToken('api/info'), { cache: 'no-store' });
    if (answer.status === 401) {
      token = prompt('Token del Quillmere') ?? '';
      storeToken(token);
    } else if (answer.status === 403) {
      await showRefusal(answer);
    }
  } catch {
    // No answer: nothing changes; the connection attempts tell the rest.
  }
  connect();
}

start();
