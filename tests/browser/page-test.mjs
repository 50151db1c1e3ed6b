// The demo page in Debian's chromium against the real KDInkwise and the pad emulator.
//
//   node page-test.mjs --bin DIR --lib DIR --web DIR --artifacts DIR [--chromium PATH]
//
// DIR of --bin holds KDInkwise and inkwise-padsim, --lib libhidapi-padsim.so; --web is the page's
// directory, which the service serves. Screenshots of the page's main states go to --artifacts.
// What the page shows is checked against what the browser received on the WebSocket (read
// through the browser's own instrumentation, not through the page's client) and against the
// emulator's own counts. Exit status 0 passed, 1 failed.
import { chromium } from 'playwright-core';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);
const PORT = 12351;
const PAGE_URL = `http://127.0.0.1:${PORT}/`;
const CHOICE = 4;               // the rating the emulated signer gives

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of ['bin', 'lib', 'web', 'artifacts']) {
    if (!args[need]) throw new Error(`missing --${need}`);
  }
  args.chromium ??= '/usr/bin/chromium';
  return args;
}
const args = parseArgs(process.argv.slice(2));

let step = 'start-up';
const t0 = Date.now();
function say(text) { console.log(`[${((Date.now() - t0) / 1000).toFixed(1)}s] ${text}`); }
function check(condition, text) {
  if (!condition) throw new Error(`${step}: ${text}`);
}

async function waitFor(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${step}: timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Polls fn until ok(value) or the deadline; returns the last value either way, for the caller
// to check with a message that says what was seen.
async function settle(fn, ok, timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (ok(value) || Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}

function portTaken() {
  return new Promise((resolve) => {
    const socket = net.connect(PORT, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// --- the emulator -------------------------------------------------------------------------
const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'inkwise-browser-'));
const padSocket = path.join(workDir, 'pad.sock');
const padLog = path.join(workDir, 'padsim.log');
const serviceLog = path.join(workDir, 'KDInkwise.log');
const children = new Set();

function startChild(file, argv, options, logFile) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(file, argv, { ...options, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  children.add(child);
  child.exitPromise = new Promise((resolve) => child.once('exit', (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  return child;
}

async function stopChild(child) {
  if (!child || !children.has(child)) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await child.exitPromise;
  clearTimeout(timer);
}

async function ctl(...command) {
  const { stdout } = await execFileP(path.join(args.bin, 'inkwise-padsim'), ['ctl', '--socket', padSocket, ...command]);
  return stdout;
}

async function padCounts() {
  const text = await ctl('status');
  const m = /signatures written (\d+), (\d+) samples/.exec(text);
  return { signatures: Number(m?.[1]), samples: Number(m?.[2]), writing: text.includes('writing the signature'), text };
}

async function startPad() {
  const pad = startChild(path.join(args.bin, 'inkwise-padsim'), [
    '--socket', padSocket, '--sample-rate', '400', '--capture-delay', '300',
    '--evaluate-delay', '800', '--evaluate-choice', String(CHOICE), '--uevents', process.getuid() === 0 ? '1' : '0',
  ], {}, padLog);
  await waitFor('the emulator to listen', () => fs.existsSync(`${padSocket}.ctl`), 10000);
  return pad;
}

// --- the service --------------------------------------------------------------------------
async function startService() {
  // The single-instance rule and the fixed port mean only one service may run on the machine.
  await waitFor(`port ${PORT} to be free (another KDInkwise running?)`, async () => !(await portTaken()), 90000);
  const env = { ...process.env };
  env.LD_PRELOAD = path.resolve(args.lib, 'libhidapi-padsim.so');
  env.INKWISE_PADSIM_SOCKET = padSocket;
  env.QT_QPA_PLATFORM = 'offscreen';
  // The service is started by its full path without arguments, in the page's directory.
  const service = startChild(path.resolve(args.bin, 'KDInkwise'), [], { cwd: args.web, env }, serviceLog);
  await waitFor(`KDInkwise to listen on ${PORT}`, async () => {
    if (!children.has(service)) {
      throw new Error(`KDInkwise ended at start:\n${fs.readFileSync(serviceLog, 'utf8').slice(-2000)}`);
    }
    return portTaken();
  }, 20000);
  return service;
}

// --- the page -----------------------------------------------------------------------------
const frames = { touch: [], images: [], evaluations: [] };

function watchSocket(page) {
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      let m;
      try { m = JSON.parse(typeof payload === 'string' ? payload : payload.toString()); } catch { return; }
      if (m.func === 'TouchInfo') frames.touch.push(...m.info);
      else if (m.func === 'SignImgInfo') frames.images.push(m.data);
      else if (m.func === 'SetEvaluateCmd' && 'choice' in m) frames.evaluations.push(m);
    });
  });
}

const text = (page, id) => page.locator(`#${id}`).innerText();
const pill = (page, id) => page.locator(`#${id}`).getAttribute('data-state');

async function shot(page, name) {
  const file = path.join(args.artifacts, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  say(`screenshot ${file}`);
}

// Pen-down samples seen on the wire since index from, in the pad's coordinates.
const penDown = (from = 0) => frames.touch.slice(from)
  .filter((p) => p.btnId === '-1' && Number(p.pressure) > 0)
  .map((p) => ({ x: Number(p.x), y: Number(p.y) }));

// Waits until the emulator has written one more signature and its last sample reached the page.
async function waitForSignature(page, signaturesBefore) {
  const done = await waitFor('the emulator to finish its signature', async () => {
    const c = await padCounts();
    return c.signatures > signaturesBefore && !c.writing ? c : null;
  }, 20000);
  return done;
}

async function canvasInk(page, points) {
  return page.evaluate((pts) => {
    const canvas = document.getElementById('ink-canvas');
    const { width, height } = canvas;
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    let inked = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked++;
    const scale = width / window.inkwiseDemo.signature.width;
    let hits = 0;
    for (const p of pts) {
      const cx = Math.round(p.x * scale), cy = Math.round(p.y * scale);
      let hit = false;
      for (let dy = -2; dy <= 2 && !hit; dy++) {
        for (let dx = -2; dx <= 2 && !hit; dx++) {
          const x = cx + dx, y = cy + dy;
          if (x >= 0 && y >= 0 && x < width && y < height && data[(y * width + x) * 4 + 3] > 0) hit = true;
        }
      }
      if (hit) hits++;
    }
    return { inked, total: width * height, hits, width, height };
  }, points);
}

// Decodes a Base64 JPEG in the browser and samples it: darkest value near each point, corners.
async function jpegPixels(page, base64, points) {
  return page.evaluate(async ({ base64, pts }) => {
    const img = new Image();
    img.src = `data:image/jpeg;base64,${base64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const lum = (x, y) => {
      const i = (y * canvas.width + x) * 4;
      return (data[i] + data[i + 1] + data[i + 2]) / 3;
    };
    let hits = 0;
    for (const p of pts) {
      let darkest = 255;
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const x = p.x + dx, y = p.y + dy;
          if (x >= 0 && y >= 0 && x < canvas.width && y < canvas.height) darkest = Math.min(darkest, lum(x, y));
        }
      }
      if (darkest < 128) hits++;
    }
    let cornerMin = 255;
    for (const [x0, y0] of [[0, 0], [canvas.width - 12, 0], [0, canvas.height - 12], [canvas.width - 12, canvas.height - 12]]) {
      for (let y = y0; y < y0 + 12; y++) for (let x = x0; x < x0 + 12; x++) cornerMin = Math.min(cornerMin, lum(x, y));
    }
    let dark = 0;
    for (let y = 0; y < canvas.height; y++) for (let x = 0; x < canvas.width; x++) if (lum(x, y) < 128) dark++;
    return { width: canvas.width, height: canvas.height, hits, cornerMin, dark };
  }, { base64, pts: points });
}

async function download(page, buttonId) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(`#${buttonId}`)]);
  const file = path.join(args.artifacts, dl.suggestedFilename());
  await dl.saveAs(file);
  return file;
}

async function main() {
  fs.mkdirSync(args.artifacts, { recursive: true });
  for (const f of fs.readdirSync(args.artifacts)) fs.rmSync(path.join(args.artifacts, f), { force: true });
  const isRoot = process.getuid() === 0;

  step = 'emulator';
  await startPad();
  await ctl('unplug');                  // the service starts without a pad first
  step = 'service';
  let service = await startService();
  say('KDInkwise and the emulator run');

  step = 'browser';
  const context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(workDir, 'chrome-')), {
    executablePath: args.chromium, headless: true, acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    currentPage = page;
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    watchSocket(page);

    step = 'no pad';
    await page.goto(PAGE_URL);
    await waitFor('the service pill to turn ok', async () => (await pill(page, 'service-pill')) === 'ok');
    await waitFor('the pad to show as missing', async () => (await pill(page, 'pad-pill')) === 'bad');
    check((await text(page, 'banner-title')).includes('No signature pad found'), 'no "pad missing" banner');
    check(await page.locator('#start-btn').isDisabled(), 'Start is enabled without a pad');
    await shot(page, '01-no-pad');

    step = 'pad plugged in';
    await ctl('plug');
    await waitFor('the pad to show as ready', async () => (await pill(page, 'pad-pill')) === 'ok');
    await waitFor('the device information', async () => (await text(page, 'info-size')) === '800 × 480');
    check(await text(page, 'info-pressure') === '2048', 'pressure levels');
    check(await text(page, 'info-serial') === 'IW5000000001', `serial ${await text(page, 'info-serial')}`);
    check(await page.locator('#banner').isHidden(), 'a banner is still shown');
    await shot(page, '02-ready');

    step = 'live ink capture';
    await page.check('input[name="mode"][value="points"]', { force: true });
    let before = await padCounts();
    let wireFrom = frames.touch.length;
    await page.click('#start-btn');
    await waitFor('the capture badge', () => page.locator('#capture-badge').isVisible());
    let counts = await waitForSignature(page, before.signatures);
    const samples = counts.samples - before.samples;
    await waitFor(`all ${samples} samples on the wire`, () => frames.touch.length - wireFrom >= samples);
    check(frames.touch.length - wireFrom === samples, `${frames.touch.length - wireFrom} samples arrived, the pad sent ${samples}`);
    const strokePoints = penDown(wireFrom);
    // The page has drawn the last batch once its counter shows every message.
    await waitFor('the page to take every sample', async () => (await text(page, 'stats')).includes(`, ${samples} pen samples`));
    check(strokePoints.length > 50, `only ${strokePoints.length} pen-down samples arrived`);
    const ink = await settle(() => canvasInk(page, strokePoints), (r) => r.hits >= 0.97 * strokePoints.length);
    say(`canvas ${ink.width}x${ink.height}: ${ink.inked} inked pixels, ${ink.hits}/${strokePoints.length} samples under ink`);
    check(ink.hits >= 0.97 * strokePoints.length, `only ${ink.hits} of ${strokePoints.length} samples are inked`);
    check(ink.inked > 0.003 * ink.total && ink.inked < 0.3 * ink.total, `implausible ink amount ${ink.inked}/${ink.total}`);
    await shot(page, '03-live-ink');

    step = 'downloads';
    const svgFile = await download(page, 'svg-btn');
    const svg = fs.readFileSync(svgFile, 'utf8');
    check(/^<\?xml[^>]*>\s*<svg [^>]*viewBox="0 0 800 480"/.test(svg), 'SVG header');
    check((svg.match(/<path /g) ?? []).length >= strokePoints.length * 0.5, 'SVG holds too few curve pieces');
    const pngFile = await download(page, 'png-btn');
    const png = fs.readFileSync(pngFile);
    check(png.subarray(1, 4).toString() === 'PNG', 'PNG signature');
    check(png.readUInt32BE(16) === 1600 && png.readUInt32BE(20) === 960, `PNG size ${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`);

    step = 'clear';
    await page.click('#clear-btn');
    await waitFor('an empty canvas', async () => (await canvasInk(page, [])).inked === 0);
    check((await text(page, 'stats')) === 'No signature yet.', 'stats after clear');
    check(await page.locator('#svg-btn').isDisabled(), 'SVG download enabled after clear');
    await shot(page, '04-cleared');
    await page.click('#done-btn');
    await waitFor('the capture to end', () => page.locator('#capture-badge').isHidden());

    step = 'image capture';
    await page.check('input[name="mode"][value="image"]', { force: true });
    before = await padCounts();
    const imagesFrom = frames.images.length;
    wireFrom = frames.touch.length;
    await page.click('#start-btn');
    counts = await waitForSignature(page, before.signatures);
    // The last lift sends the whole signature; the page shows exactly that image.
    await waitFor('the final image', async () => {
      const last = frames.images[frames.images.length - 1];
      return frames.images.length > imagesFrom && last &&
        (await page.locator('#signature-image').getAttribute('src')) === `data:image/jpeg;base64,${last}`;
    });
    check(frames.touch.length === wireFrom, 'raw samples arrived in image mode');
    const jpeg = await jpegPixels(page, frames.images[frames.images.length - 1], strokePoints);
    say(`image ${jpeg.width}x${jpeg.height}: ${jpeg.dark} dark pixels, ${jpeg.hits}/${strokePoints.length} samples dark, corners >= ${jpeg.cornerMin}`);
    check(jpeg.width === 800 && jpeg.height === 480, `image size ${jpeg.width}x${jpeg.height}`);
    check(jpeg.hits >= 0.9 * strokePoints.length, `only ${jpeg.hits} of ${strokePoints.length} samples are dark in the image`);
    check(jpeg.cornerMin > 220, `corners not white (${jpeg.cornerMin})`);
    check(await page.locator('#signature-image').isVisible(), 'the image is not shown');
    await shot(page, '05-image');
    await ctl('press', '3');            // the signer confirms on the pad
    await waitFor('the capture to end on the pad\'s confirm', () => page.locator('#capture-badge').isHidden());
    check(await page.locator('#signature-image').isVisible(), 'the image went away on confirm');

    step = 'rating';
    await page.click('#eval-btn');
    await waitFor('the rating prompt to wait', async () =>
      (await page.locator('#eval-result').getAttribute('data-state')) === 'waiting', 3000);
    await waitFor('the signer\'s choice', async () =>
      (await page.locator('#eval-result').getAttribute('data-choice')) === String(CHOICE));
    check(frames.evaluations.some((m) => Number(m.choice) === CHOICE), 'no evaluation result on the wire');
    check((await text(page, 'eval-text')) === `The signer chose ${CHOICE} of 5.`, await text(page, 'eval-text'));
    check(await page.locator('#eval-scale span.chosen').innerText() === String(CHOICE), 'chosen mark');
    await shot(page, '06-rating');

    step = 'unplug';
    await ctl('unplug');
    await waitFor('the pad to show as missing', async () => (await pill(page, 'pad-pill')) === 'bad');
    check((await text(page, 'banner-title')).includes('No signature pad found'), 'no "pad missing" banner');
    await shot(page, '07-unplugged');

    step = 'replug';
    await ctl('plug');
    if (isRoot) {
      // The library reopens the pad after the kernel's add event; the page notices by itself.
      await waitFor('the pad to show as ready again', async () => (await pill(page, 'pad-pill')) === 'ok', 15000);
      await page.check('input[name="mode"][value="points"]', { force: true });
      before = await padCounts();
      wireFrom = frames.touch.length;
      await page.click('#start-btn');
      await waitForSignature(page, before.signatures);
      await waitFor('ink after the replug', async () => (await canvasInk(page, [])).inked > 1000);
      await page.click('#done-btn');
      await shot(page, '08-replugged');
    } else {
      say('SKIP replug recovery: reopening the pad needs the kernel\'s plug events, which only root can send');
    }

    step = 'service gone';
    await stopChild(service);
    await waitFor('the service pill to turn bad', async () => (await pill(page, 'service-pill')) === 'bad');
    check((await text(page, 'banner-title')).includes('not reachable'), 'no "service not reachable" banner');
    check(await page.locator('#start-btn').isDisabled(), 'Start is enabled without a service');
    await shot(page, '09-no-service');

    step = 'service back';
    service = await startService();
    await waitFor('the page to reconnect', async () => (await pill(page, 'service-pill')) === 'ok', 15000);
    await waitFor('the pad to show as ready', async () => (await pill(page, 'pad-pill')) === 'ok', 10000);
    check(await page.locator('#banner').isHidden(), 'a banner is still shown');

    check(pageErrors.length === 0, `errors on the page: ${pageErrors.join('; ')}`);
    say('PASS');
  } catch (e) {
    // The page as it was when the check failed, for the CI artefacts.
    await currentPage?.screenshot({ path: path.join(args.artifacts, 'failure.png'), fullPage: true }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
}

let status = 0;
let currentPage = null;
try {
  await main();
} catch (e) {
  status = 1;
  console.error(`FAIL ${e.stack ?? e}`);
  for (const [name, file] of [['KDInkwise', serviceLog], ['emulator', padLog]]) {
    if (fs.existsSync(file)) console.error(`--- ${name} (last lines) ---\n${fs.readFileSync(file, 'utf8').slice(-3000)}`);
  }
} finally {
  for (const child of [...children]) await stopChild(child);
  fs.rmSync(workDir, { recursive: true, force: true });
}
process.exit(status);
