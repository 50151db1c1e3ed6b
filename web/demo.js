// demo.js: the demo page's controller. Talks to the service through inkwise.js and draws the
// signature with signature.js.
import { InkwiseClient, InkwiseError, Buttons, codeText, describeState } from './inkwise.js';
import { Signature, drawSegments, renderToCanvas } from './signature.js';

const STATUS_POLL_MS = 2000;
// Image mode: a picture of the signature every this many milliseconds while the pen moves (about
// 25 a second), and at every lift.
const IMAGE_FRAME_MS = 40;
// The service pill's text for each of the client's states.
const SERVICE_PILL = {
  idle: 'not connected', connecting: 'connecting…', open: 'connected', closed: 'not reachable',
  blocked: 'blocked by the browser', refused: 'refused this site', 'awaiting-consent': 'asking you',
  'awaiting-browser': 'the browser is asking you',
};   // the service does not announce plugging: the page asks
const DEFAULT_AREA = { width: 800, height: 480, pressureLevel: 2048 };

const $ = (id) => document.getElementById(id);
const el = {
  servicePill: $('service-pill'), padPill: $('pad-pill'),
  banner: $('banner'), bannerTitle: $('banner-title'), bannerDetail: $('banner-detail'),
  bannerDev: $('banner-dev'), bannerDevText: $('banner-dev-text'),
  bannerAction: $('banner-action'),
  surface: $('surface'), paper: $('paper'), image: $('signature-image'), canvas: $('ink-canvas'),
  hint: $('surface-hint'), badge: $('capture-badge'), modeHelp: $('mode-help'),
  start: $('start-btn'), clear: $('clear-btn'), done: $('done-btn'), cancel: $('cancel-btn'),
  png: $('png-btn'), svg: $('svg-btn'), notice: $('notice'), stats: $('stats'),
  refresh: $('refresh-btn'),
  infoSize: $('info-size'), infoPressure: $('info-pressure'), infoType: $('info-type'), infoSerial: $('info-serial'),
  evalNum: $('eval-num'), evalTimeout: $('eval-timeout'), evalBtn: $('eval-btn'),
  evalResult: $('eval-result'), evalScale: $('eval-scale'), evalText: $('eval-text'),
  log: $('log'), logClear: $('log-clear'),
};

const params = new URLSearchParams(location.search);
const serviceUrl = params.get('service') || 'ws://127.0.0.1:12351';
$('service-url').textContent = serviceUrl;

// The banner's own button asks again; the remedies name it.
const RETRY_LABEL = 'Try again';
const ink = new InkwiseClient({ url: serviceUrl, retryLabel: RETRY_LABEL });
// What evidence-demo.js adds to the next capture's start: the chosen document's hash.
const captureOptions = { docHash: undefined };
export { ink, log, captureOptions };  // for evidence-demo.js

const state = {
  service: 'connecting',   // the client's state: 'connecting' | 'open' | 'closed' | 'blocked' | ...
  serviceInfo: null,       // the client's last 'state' event (sentence, remedy, reason)
  retryInMs: 0,
  pad: 'unknown',          // 'unknown' | 'attached' | 'missing'
  info: null,              // the last device information read
  capture: 'idle',         // 'idle' | 'starting' | 'capturing' | 'finished'
  mode: 'image',           // the mode chosen for the next capture
  captureMode: null,       // the mode of the capture on display
  imageSrc: '',            // the last signature image (image mode)
  images: 0, imageBytes: 0,
  touchMessages: 0, touchSamples: 0,
  evaluation: 'none',      // 'none' | 'waiting' | 'done' | 'error'
};
let signature = new Signature(DEFAULT_AREA);

// --- activity log -----------------------------------------------------------------------
const counterLines = new Map();

function log(kind, text, counterKey) {
  let li = counterKey ? counterLines.get(counterKey) : null;
  if (!li) {
    li = document.createElement('li');
    li.dataset.kind = kind;
    li.append(document.createElement('time'), document.createElement('span'));
    el.log.prepend(li);
    if (counterKey) counterLines.set(counterKey, li);
    while (el.log.children.length > 120) el.log.lastElementChild.remove();
  }
  li.firstChild.textContent = new Date().toLocaleTimeString([], { hour12: false });
  li.lastChild.textContent = text;
}
el.logClear.addEventListener('click', () => { el.log.replaceChildren(); counterLines.clear(); });

function describe(error) {
  if (!(error instanceof InkwiseError)) return String(error?.message ?? error);
  if (error.code === 'timeout') return 'The service did not answer in time.';
  if (error.code === 'disconnected' || error.code === 'closed') return 'The connection to the service was lost.';
  if (typeof error.code === 'number') return `${codeText(error.code)} (code ${error.code})`;
  return codeText(error.code);
}

function showNotice(text) {
  el.notice.textContent = text;
  el.notice.hidden = !text;
}

// --- rendering of the page's state ------------------------------------------------------
function setPill(pill, kind, text) {
  pill.dataset.state = kind;
  pill.lastElementChild.textContent = text;
}

function render() {
  const open = state.service === 'open';
  const attached = open && state.pad === 'attached';
  const capturing = state.capture === 'capturing' || state.capture === 'starting';

  const stuck = state.service === 'closed' || state.service === 'blocked' || state.service === 'refused';
  setPill(el.servicePill, open ? 'ok' : stuck ? 'bad' : 'connecting', `Service: ${SERVICE_PILL[state.service] ?? state.service}`);
  if (!open) setPill(el.padPill, 'unknown', 'Pad: unknown');
  else if (state.pad === 'attached') setPill(el.padPill, 'ok', 'Pad: ready');
  else if (state.pad === 'missing') setPill(el.padPill, 'bad', 'Pad: not connected');
  else setPill(el.padPill, 'unknown', 'Pad: checking…');

  const { sentence, remedy, developer, reason } = state.serviceInfo ?? describeState(state.service);
  const forDevelopers = (text) => `${text ?? ''}${reason ? ` (${reason})` : ''}`;
  if (state.service === 'closed') {
    const secs = Math.max(1, Math.round(state.retryInMs / 1000));
    showBanner('bad', sentence, `${remedy} Trying again in ${secs} s.`, 'Retry now', () => ink.retryNow(),
      `${developer} Address: ${serviceUrl}.`);
  } else if (state.service === 'blocked' || state.service === 'refused') {
    showBanner('bad', sentence, remedy, RETRY_LABEL, () => ink.retry(), forDevelopers(developer));
  } else if (state.service === 'awaiting-consent' || state.service === 'awaiting-browser') {
    showBanner('warn', sentence, remedy);
  } else if (open && state.pad === 'missing') {
    showBanner('warn', 'No signature pad found.',
      'Plug the signature pad into a USB port of this computer; this page picks it up by itself.', null, null,
      'Without a pad, scripts/run starts the service with the pad emulator (tests/equipment/padsim).');
  } else {
    el.banner.hidden = true;
  }

  el.surface.dataset.state = capturing ? 'capturing' : state.capture;
  el.badge.hidden = !capturing;
  el.badge.lastElementChild.textContent = state.capture === 'starting' ? 'Starting…'
    : `Capturing · ${state.captureMode === 'points' ? 'live ink' : 'image'}`;
  const hasInk = state.captureMode === 'points' ? !signature.isEmpty : !!state.imageSrc;
  el.surface.dataset.hasInk = hasInk ? 'yes' : 'no';
  el.hint.firstElementChild.innerHTML = capturing ? 'Sign on the pad now…' : 'Press <b>Start signing</b>, then sign on the pad.';

  el.start.disabled = !attached || capturing;
  el.clear.disabled = !attached || !capturing;
  el.done.disabled = !attached || !capturing;
  el.cancel.disabled = !attached || !capturing;
  el.refresh.disabled = !open;
  el.png.disabled = !hasInk;
  el.svg.disabled = !(state.captureMode === 'points' && !signature.isEmpty);
  el.evalBtn.disabled = !attached || state.evaluation === 'waiting';
  for (const radio of document.querySelectorAll('input[name="mode"]')) radio.disabled = capturing;
  el.modeHelp.textContent = state.mode === 'image'
    ? 'Image: the service draws the signature and sends it as a JPEG at each pen lift and every 11 samples.'
    : 'Live ink: the service forwards the raw pen samples; this page draws them with pressure-dependent width.';

  if (state.captureMode === 'points') {
    el.stats.textContent = signature.isEmpty ? 'No signature yet.'
      : `${signature.strokes.length} strokes, ${state.touchSamples} pen samples in ${state.touchMessages} messages.`;
  } else if (state.imageSrc) {
    el.stats.textContent = `${state.images} images received, the last ${(state.imageBytes / 1024).toFixed(1)} KB of JPEG.`;
  } else {
    el.stats.textContent = 'No signature yet.';
  }

  const info = state.info;
  // What was last read stays on show, greyed while the pad is away.
  $('device-info').dataset.stale = info && !attached ? 'yes' : 'no';
  el.infoSize.textContent = info ? `${info.width} × ${info.height}` : '–';
  el.infoPressure.textContent = info ? String(info.pressureLevel) : '–';
  el.infoType.textContent = info ? String(info.deviceType) : '–';
  el.infoSerial.textContent = info ? (info.serial || '(none)') : '–';
}

function showBanner(kind, title, detail, actionText, action, developerDetail) {
  el.banner.hidden = false;
  // Scripts, commands and addresses are for developers: folded away from the signer's text.
  el.bannerDev.hidden = !developerDetail;
  el.bannerDevText.textContent = developerDetail ?? '';
  el.banner.dataset.kind = kind;
  el.bannerTitle.textContent = title;
  el.bannerDetail.textContent = detail;
  el.bannerAction.hidden = !actionText;
  el.bannerAction.textContent = actionText ?? '';
  el.bannerAction.onclick = action ?? null;
}

// --- the drawing ------------------------------------------------------------------------
function canvasScale() { return el.canvas.width / signature.width; }

function fitCanvas() {
  const rect = el.paper.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(rect.width * ratio));
  const h = Math.max(1, Math.round(rect.height * ratio));
  if (el.canvas.width !== w || el.canvas.height !== h) {
    el.canvas.width = w;
    el.canvas.height = h;
    redraw();
  }
}

function redraw() {
  const ctx = el.canvas.getContext('2d');
  ctx.clearRect(0, 0, el.canvas.width, el.canvas.height);
  drawSegments(ctx, signature.segments(), canvasScale());
}

function resetDrawing() {
  const area = state.info ?? DEFAULT_AREA;
  signature = new Signature(area);
  state.imageSrc = '';
  state.images = state.imageBytes = state.touchMessages = state.touchSamples = 0;
  el.image.removeAttribute('src');
  el.image.hidden = true;
  redraw();
}

function applyArea(info) {
  el.paper.style.aspectRatio = `${info.width} / ${info.height}`;
  fitCanvas();
  if (signature.isEmpty) {
    signature = new Signature(info);
    redraw();
  }
}
new ResizeObserver(fitCanvas).observe(el.paper);

// --- talking to the service -------------------------------------------------------------
async function readDeviceInfo() {
  try {
    log('out', 'GetDeviceInfo');
    const info = await ink.getDeviceInfo();
    state.info = info;
    state.pad = 'attached';
    applyArea(info);
    log('in', `GetDeviceInfo: ${info.width}×${info.height}, ${info.pressureLevel} levels, serial ${info.serial || '–'}`);
  } catch (e) {
    log('error', `GetDeviceInfo: ${describe(e)}`);
    if (e.code === 9) state.pad = 'missing';
  }
  render();
}

let polling = false;
async function pollStatus() {
  if (polling || state.service !== 'open') return;
  polling = true;
  try {
    const { attached, ret } = await ink.getDeviceStatus();
    const before = state.pad;
    state.pad = attached ? 'attached' : 'missing';
    if (before !== state.pad) {
      log(attached ? 'in' : 'error', attached ? 'The pad is connected.' : `The pad is not connected (code ${ret}).`);
    }
    if (!attached && (state.capture === 'capturing' || state.capture === 'starting')) {
      state.capture = 'idle';
      log('error', 'Capture ended: the pad went away.');
    }
    if (!attached && state.evaluation === 'waiting') endEvaluation('error', 'The pad went away before the signer chose.');
    render();
    if (attached && (before !== 'attached' || !state.info)) await readDeviceInfo();
  } catch (e) {
    if (e.code !== 'disconnected' && e.code !== 'closed') log('error', `GetDeviceStatus: ${describe(e)}`);
  } finally {
    polling = false;
  }
}
setInterval(pollStatus, STATUS_POLL_MS);

ink.on('state', (info) => {
  const { state: s, retryInMs } = info;
  const before = state.service;
  state.service = s;
  state.serviceInfo = info;
  if (retryInMs !== undefined) state.retryInMs = retryInMs;
  if (s === 'open') {
    log('in', `Connected to ${serviceUrl}.`);
    state.pad = 'unknown';
    pollStatus();
  } else if (s === 'blocked' || s === 'refused' || s === 'awaiting-consent' || s === 'awaiting-browser') {
    log(s.startsWith('awaiting') ? 'info' : 'error', `${info.sentence}${info.reason ? ` (${info.reason})` : ''}`);
  }
  if (s !== 'open' && before === 'open') {
    log('error', 'The connection to the service was lost.');
    if (state.capture !== 'finished') state.capture = 'idle';
    if (state.evaluation === 'waiting') endEvaluation('error', 'The connection to the service was lost.');
  }
  render();
});

ink.on('touch', ({ points }) => {
  if (state.captureMode !== 'points') return;
  state.touchMessages += 1;
  state.touchSamples += points.length;
  const pieces = signature.add(points);
  drawSegments(el.canvas.getContext('2d'), pieces, canvasScale());
  log('in', `TouchInfo: ${state.touchSamples} samples in ${state.touchMessages} messages`, 'touch');
  render();
});

ink.on('image', ({ src, data }) => {
  if (!src) return;
  state.images += 1;
  state.imageBytes = Math.floor(data.length * 3 / 4);
  state.imageSrc = src;
  if (state.captureMode === 'image') {
    el.image.src = src;
    el.image.hidden = false;
  }
  log('in', `SignImgInfo: ${state.images} images, last ${(state.imageBytes / 1024).toFixed(1)} KB`, 'image');
  render();
});

ink.on('button', ({ btnId }) => {
  log('in', `Pad button ${btnId}${btnId === Buttons.CLEAR ? ' (clear)' : btnId === Buttons.CONFIRM ? ' (confirm)' : btnId === Buttons.CANCEL ? ' (cancel)' : ''}`);
  if (btnId === Buttons.CLEAR) {
    resetDrawing();
  } else if (btnId === Buttons.CONFIRM) {
    state.capture = 'finished';
    counterLines.clear();
  } else if (btnId === Buttons.CANCEL) {
    resetDrawing();
    state.capture = 'idle';
    counterLines.clear();
  }
  render();
});

ink.on('evaluation', ({ ret, choice }) => {
  log('in', `Rating: choice ${choice} (ret ${ret})`);
  if (ret === 0) endEvaluation('done', `The signer chose ${choice} of ${el.evalScale.children.length || '?'}.`, choice);
  else endEvaluation('error', `The rating ended without a choice: ${codeText(ret)} (code ${ret}).`);
});

// --- controls ---------------------------------------------------------------------------
for (const radio of document.querySelectorAll('input[name="mode"]')) {
  radio.addEventListener('change', () => { state.mode = radio.value; render(); });
}

let lastFailure = null;   // the error of the last run() that failed

async function run(label, action) {
  showNotice('');
  lastFailure = null;
  log('out', label);
  try {
    const result = await action();
    log('in', `${label}: ok`);
    return result ?? true;
  } catch (e) {
    lastFailure = e;
    log('error', `${label}: ${describe(e)}`);
    showNotice(`${label} failed: ${describe(e)}`);
    if (e.code === 9) { state.pad = 'missing'; render(); }
    return null;
  }
}

el.start.addEventListener('click', async () => {
  if (!state.info) await readDeviceInfo();
  resetDrawing();
  counterLines.clear();
  state.captureMode = state.mode;
  state.capture = 'starting';
  el.canvas.hidden = state.captureMode !== 'points';
  render();
  const ok = await run(`Start capture (${state.mode === 'points' ? 'live ink' : 'image'})`,
    () => ink.startCapture({
      ...(state.captureMode === 'points'
        ? { mode: 'points', batch: 1 }                 // every sample as the pen writes it
        : { mode: 'image', frameMs: IMAGE_FRAME_MS }),
      ...(captureOptions.docHash ? { docHash: captureOptions.docHash } : {}),
    }));
  const startFailure = lastFailure;
  if (!ok && state.service === 'open' && startFailure?.code !== 11) {
    // The service follows a start whatever the pad answered (a pad that answers late still
    // captures): end the capture this page asked for, so that nothing keeps arriving. (Busy:
    // another page's capture, which this page must leave alone.)
    log('out', 'End the failed capture');
    try {
      await ink.finish({ keep: false });
      log('in', 'End the failed capture: ok');
    } catch (e) {
      log('error', `End the failed capture: ${describe(e)}`);
    }
    resetDrawing();
  }
  // A button press on the pad may have ended the capture meanwhile.
  if (state.capture === 'starting') state.capture = ok ? 'capturing' : 'idle';
  render();
});

el.clear.addEventListener('click', async () => {
  resetDrawing();
  render();
  await run('Clear', () => ink.clear());
});

el.done.addEventListener('click', async () => {
  if (await run('Done', () => ink.finish({ keep: true }))) state.capture = 'finished';
  counterLines.clear();
  render();
});

el.cancel.addEventListener('click', async () => {
  if (await run('Cancel', () => ink.finish({ keep: false }))) {
    state.capture = 'idle';
    resetDrawing();
  }
  counterLines.clear();
  render();
});

el.refresh.addEventListener('click', () => readDeviceInfo());

// --- downloads --------------------------------------------------------------------------
function stamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

async function imageToCanvas(src) {
  const img = new Image();
  img.src = src;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext('2d').drawImage(img, 0, 0);
  return canvas;
}

el.png.addEventListener('click', async () => {
  const canvas = state.captureMode === 'points' ? renderToCanvas(signature, 2) : await imageToCanvas(state.imageSrc);
  canvas.toBlob((blob) => download(blob, `signature-${stamp()}.png`), 'image/png');
  log('info', 'Downloaded the signature as PNG.');
});

el.svg.addEventListener('click', () => {
  download(new Blob([signature.toSVG()], { type: 'image/svg+xml' }), `signature-${stamp()}.svg`);
  log('info', 'Downloaded the signature as SVG.');
});

// --- rating -----------------------------------------------------------------------------
let evalTimer = null;

function endEvaluation(kind, text, choice) {
  clearInterval(evalTimer);
  evalTimer = null;
  state.evaluation = kind;
  el.evalResult.dataset.state = kind;
  el.evalText.textContent = text;
  [...el.evalScale.children].forEach((s, i) => s.classList.toggle('chosen', i + 1 === choice));
  el.evalResult.dataset.choice = choice ?? '';
  render();
}

el.evalBtn.addEventListener('click', async () => {
  const num = Number(el.evalNum.value);
  const timeout = Math.min(600, Math.max(1, Number(el.evalTimeout.value) || 30));
  el.evalScale.replaceChildren(...Array.from({ length: num }, (_, i) => {
    const s = document.createElement('span');
    s.textContent = String(i + 1);
    return s;
  }));
  state.evaluation = 'waiting';
  el.evalResult.dataset.state = 'waiting';
  el.evalResult.dataset.choice = '';
  const until = Date.now() + timeout * 1000;
  const tick = () => {
    const left = Math.max(0, Math.ceil((until - Date.now()) / 1000));
    if (left === 0) return endEvaluation('error', `No rating within ${timeout} s.`);
    el.evalText.textContent = `Waiting for the signer to choose on the pad… ${left} s`;
  };
  tick();
  evalTimer = setInterval(tick, 500);
  render();
  const ok = await run(`Rating prompt (${num} choices, ${timeout} s)`, () => ink.evaluate({ timeout, num }));
  if (!ok && state.evaluation === 'waiting') endEvaluation('error', 'The pad did not show the rating prompt.');
});

// For tests and for poking around in the console.
window.inkwiseDemo = { ink, state, get signature() { return signature; } };
render();
