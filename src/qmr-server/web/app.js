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
  if (scheme === 'ftp' || scheme === 'ftps') {
    const rest = text.slice(scheme.length + 3);
    const authority = rest.split('/')[0];
    const at = authority.lastIndexOf('@');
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
    return key(scheme, lowered(url.hostname), port, urlUser);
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
    state.seq = message.seq;
    state.jobs = ev.jobs || [];
    state.watchdog = ev.watchdog || null;
    state.log = (ev.log || []).slice(-LOG_LIMIT);
    $('instance').textContent = ev.instance ? `(${ev.instance})` : '';
    renderJobs();
    $('appLog').replaceChildren();
    for (const line of state.log) appendLogLine(line);
    scrollLog();
    openPendingEditor();
    return;
  }
  if (message.seq !== state.seq + 1) {
    // A gap: drop this connection; the next one starts from a fresh snapshot.
    if (socket) socket.close();
    return;
  }
  state.seq = message.seq;
  switch (ev.type) {
    case 'job': {
      const index = state.jobs.findIndex((j) => j.id === ev.id);
      if (index >= 0) state.jobs[index] = ev;
      else state.jobs.push(ev);
      renderJobs();
      openPendingEditor();
      break;
    }
    case 'job_removed':
      state.jobs = state.jobs.filter((j) => j.id !== ev.id);
      if (state.selected === ev.id) state.selected = null;
      renderJobs();
      break;
    case 'order': {
      const byId = new Map(state.jobs.map((j) => [j.id, j]));
      state.jobs = (ev.ids || []).map((id) => byId.get(id)).filter((j) => j !== undefined);
      renderJobs();
      break;
    }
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

function openPendingEditor() {
  if (editWhenArrives === null || !findJob(editWhenArrives)) return;
  const id = editWhenArrives;
  editWhenArrives = null;
  editJob(id);
}

// ---- drawing -------------------------------------------------------------------------

// The table's rows by job id, rebuilt with the table, so that a progress event finds its
// row without a scan.
let rowsById = new Map();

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

function renderJobs() {
  const rows = state.jobs.map((job, index) => {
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
    const row = el('tr', { dataset: { id: job.id } }, cells);
    row.setAttribute('role', 'row');
    const selected = job.id === state.selected;
    row.setAttribute('aria-selected', String(selected));
    row.className = rowClass + (selected ? ' selected' : '');
    return row;
  });
  $('jobRows').replaceChildren(...rows);
  rowsById = new Map(rows.map((row) => [row.dataset.id, row]));
  renderDetail();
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
}

function select(id) {
  state.selected = id;
  for (const row of $('jobRows').rows) {
    row.classList.toggle('selected', row.dataset.id === id);
    row.setAttribute('aria-selected', String(row.dataset.id === id));
  }
  const row = rowOf(id);
  if (row) row.scrollIntoView({ block: 'nearest' });
  renderDetail();
}

function appendLogLine(line) {
  const panel = $('appLog');
  panel.append(el('div', { class: 'line' }, [el('span', { class: 'time', text: stamp(line.at).slice(11, 19) }),
    document.createTextNode(line.message)]));
  while (panel.childElementCount > LOG_LIMIT) panel.firstElementChild.remove();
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

function editJob(id) {
  const job = findJob(id);
  if (job && isRunning(job)) return;
  editing = job ? job.id : '';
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
  $('jobError').textContent = '';
  $('dlgJob').returnValue = '';
  $('dlgJob').showModal();
}

function saveJob() {
  let days = 0;
  for (const box of $('fDays').querySelectorAll('input')) if (box.checked) days += 2 ** Number(box.dataset.day);
  const fromText = $('fFrom').value;
  const from = msOf(fromText);
  let to = msOf($('fTo').value);
  if (to < from) to = from;
  const job = {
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
  // The editor stays open with what was typed until the engine has taken the job; a
  // refusal shows inside it.
  const dialog = $('dlgJob');
  const save = dialog.querySelector('button[value=save]');
  save.disabled = true;
  $('jobError').textContent = '';
  send({ cmd: 'save_job', job }).then(
    (reply) => {
      save.disabled = false;
      dialog.close('save');
      toast('Salvato');
      if (reply && reply.type === 'created') select(reply.id);
    },
    (error) => {
      save.disabled = false;
      $('jobError').textContent = `Non salvato: ${error.message}`;
      // Closed meanwhile (Annulla, Esc): the refusal still reaches the user.
      if (!dialog.open) toast(error.message, true);
    },
  );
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
  if (!confirm(`Eliminare "${job.description}"?`)) return;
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
  $('dlgWatchdog').returnValue = '';
  $('dlgWatchdog').showModal();
}

function saveWatchdog() {
  const watchdog = {
    enabled: $('wEnabled').checked,
    address: $('wAddress').value,
    port: num($('wPort').value),
    interval: num($('wInterval').value),
    label: $('wLabel').value,
  };
  run({ cmd: 'set_watchdog', watchdog }, 'Monitor salvato');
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
  if (!confirm(`Caricare il profilo "${file.name}"? I job attuali vengono sostituiti.`)) return;
  file.text().then((content) => run({ cmd: 'import_profile', content }, 'Profilo caricato'));
}

// ---- keyboard ------------------------------------------------------------------------

function onKey(event) {
  if (document.querySelector('dialog[open]')) return;
  const index = state.jobs.findIndex((j) => j.id === state.selected);
  let handled = false;
  if (event.key === 'ArrowDown') {
    if (index < 0 && state.jobs.length > 0) {
      select(state.jobs[0].id);
      handled = true;
    } else if (index >= 0 && index < state.jobs.length - 1) {
      select(state.jobs[index + 1].id);
      handled = true;
    }
  } else if (event.key === 'ArrowUp') {
    if (index > 0) {
      select(state.jobs[index - 1].id);
      handled = true;
    }
  } else if (event.key === 'Enter') {
    // On a button, link or field Enter does what that control says; the job list's Enter
    // applies only on the list itself or with the focus nowhere.
    const focus = document.activeElement;
    const onList = !focus || focus === document.body || focus === $('jobs');
    if (onList && index >= 0) {
      editJob(state.jobs[index].id);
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
  // "Salva" (or Enter in a field) sends the job after the form's checks; the dialog closes
  // only once the engine has answered Ok.
  $('formJob').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!$('dlgJob').querySelector('button[value=save]').disabled) saveJob();
  });
  $('dlgWatchdog').addEventListener('close', () => {
    if ($('dlgWatchdog').returnValue === 'save') saveWatchdog();
  });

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
