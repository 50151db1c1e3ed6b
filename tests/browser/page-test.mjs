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
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Rig, check, parseArgs, progress, say, settle, sleep, waitFor, runTest } from './harness.mjs';

const PAGE_URL = 'http://127.0.0.1:12351/';
const CHOICE = 4;               // the rating the emulated signer gives

const args = parseArgs(process.argv.slice(2), ['bin', 'lib', 'web', 'artifacts']);
args.chromium ??= '/usr/bin/chromium';
const rig = new Rig(args);
const ctl = (...command) => rig.ctl(...command);
const padCounts = () => rig.padCounts();
const waitForSignature = (page, signaturesBefore) => rig.waitForSignature(signaturesBefore);

// --- the page -----------------------------------------------------------------------------
const frames = { touch: [], images: [], evaluations: [], sent: [] };

function watchSocket(page) {
  page.on('websocket', (ws) => {
    ws.on('framesent', ({ payload }) => {
      try { frames.sent.push(JSON.parse(String(payload))); } catch { /* not a request */ }
    });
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

  progress.step = 'emulator';
  await rig.startPad(['--sample-rate', '400', '--capture-delay', '300',
    '--evaluate-delay', '800', '--evaluate-choice', String(CHOICE)]);
  await ctl('unplug');                  // the service starts without a pad first
  progress.step = 'service';
  await rig.startService();
  say('KDInkwise and the emulator run');

  progress.step = 'browser';
  const context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(rig.workDir, 'chrome-')), {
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

    progress.step = 'no pad';
    await page.goto(PAGE_URL);
    await waitFor('the service pill to turn ok', async () => (await pill(page, 'service-pill')) === 'ok');
    await waitFor('the pad to show as missing', async () => (await pill(page, 'pad-pill')) === 'bad');
    check((await text(page, 'banner-title')).includes('No signature pad found'), 'no "pad missing" banner');
    check(await page.locator('#start-btn').isDisabled(), 'Start is enabled without a pad');
    await shot(page, '01-no-pad');

    progress.step = 'a 1366x768 screen';
    await page.setViewportSize({ width: 1366, height: 768 });
    const fit = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
    check(fit.scroll <= fit.client, `the page scrolls sideways at 1366 px: ${fit.scroll} > ${fit.client}`);
    await shot(page, '01-no-pad-1366');
    await page.setViewportSize({ width: 1280, height: 900 });

    progress.step = 'pad plugged in';
    await ctl('plug');
    await waitFor('the pad to show as ready', async () => (await pill(page, 'pad-pill')) === 'ok');
    await waitFor('the device information', async () => (await text(page, 'info-size')) === '800 × 480');
    check(await text(page, 'info-pressure') === '2048', 'pressure levels');
    check(await text(page, 'info-serial') === 'IW5000000001', `serial ${await text(page, 'info-serial')}`);
    check(await page.locator('#banner').isHidden(), 'a banner is still shown');
    await shot(page, '02-ready');

    progress.step = 'live ink capture';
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

    progress.step = 'downloads';
    const svgFile = await download(page, 'svg-btn');
    const svg = fs.readFileSync(svgFile, 'utf8');
    check(/^<\?xml[^>]*>\s*<svg [^>]*viewBox="0 0 800 480"/.test(svg), 'SVG header');
    check((svg.match(/<path /g) ?? []).length >= strokePoints.length * 0.5, 'SVG holds too few curve pieces');
    const pngFile = await download(page, 'png-btn');
    const png = fs.readFileSync(pngFile);
    check(png.subarray(1, 4).toString() === 'PNG', 'PNG signature');
    check(png.readUInt32BE(16) === 1600 && png.readUInt32BE(20) === 960, `PNG size ${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`);

    progress.step = 'clear';
    await page.click('#clear-btn');
    await waitFor('an empty canvas', async () => (await canvasInk(page, [])).inked === 0);
    check((await text(page, 'stats')) === 'No signature yet.', 'stats after clear');
    check(await page.locator('#svg-btn').isDisabled(), 'SVG download enabled after clear');
    await shot(page, '04-cleared');
    await page.click('#done-btn');
    await waitFor('the capture to end', () => page.locator('#capture-badge').isHidden());

    progress.step = 'image capture';
    // The document to sign is chosen first: its hash goes with the capture's start.
    const contract = Buffer.from('Contract: 100 EUR\n');
    await page.setInputFiles('#evidence-doc', { name: 'contract.txt', mimeType: 'text/plain', buffer: contract });
    await waitFor('the document to be hashed', async () => (await text(page, 'evidence-text')).includes('contract.txt'));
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

    progress.step = 'encrypted record';
    // "Encrypt to the sample certificate": the page fetches web/samples/recipient-cert.pem from the
    // service; the download opens with the published key (the openssl program) and is bound to
    // the chosen document.
    await page.selectOption('#evidence-format', 'json');
    await page.check('#evidence-encrypt');
    const sealedFile = await download(page, 'evidence-btn');
    check(sealedFile.endsWith('.p7m'), `downloaded ${sealedFile}`);
    const opened = execFileSync('openssl', ['cms', '-decrypt', '-inform', 'DER', '-in', sealedFile,
      '-recip', path.join(args.web, 'samples/recipient-cert.pem'),
      '-inkey', path.join(args.web, '../tests/evidence/samples/recipient-key.pem')]);
    const sealedRecord = JSON.parse(opened.toString());
    const contractHash = createHash('sha256').update(contract).digest('hex');
    check(sealedRecord.binding === 'captureStart' && sealedRecord.documentHash?.value === contractHash,
      `the record's binding ${sealedRecord.binding}, ${JSON.stringify(sealedRecord.documentHash)}, the document's ${contractHash}`);
    check(sealedRecord.strokeCount > 0, `the record holds ${sealedRecord.strokeCount} strokes`);

    progress.step = 'rating';
    await page.click('#eval-btn');
    await waitFor('the rating prompt to wait', async () =>
      (await page.locator('#eval-result').getAttribute('data-state')) === 'waiting', 3000);
    await waitFor('the signer\'s choice', async () =>
      (await page.locator('#eval-result').getAttribute('data-choice')) === String(CHOICE));
    check(frames.evaluations.some((m) => Number(m.choice) === CHOICE), 'no evaluation result on the wire');
    check((await text(page, 'eval-text')) === `The signer chose ${CHOICE} of 5.`, await text(page, 'eval-text'));
    check(await page.locator('#eval-scale span.chosen').innerText() === String(CHOICE), 'chosen mark');
    await shot(page, '06-rating');

    progress.step = 'failed start';
    // The pad starts writing but its answer to the start is lost: the start fails on the page,
    // which then ends the capture it asked for and offers Start again.
    await ctl('fail', 'SetCmdToDevice', 'no-reply');
    const sentFrom = frames.sent.length;
    before = await padCounts();
    await page.click('#start-btn');
    await waitFor('the pad to start writing', async () => (await padCounts()).text.includes('capture: on'), 10000);
    await waitFor('the failure on the page', () => page.locator('#notice').isVisible(), 30000);
    check((await text(page, 'notice')).startsWith('Start capture (image) failed'), await text(page, 'notice'));
    await waitFor('flag 4 from the page', () => frames.sent.slice(sentFrom)
      .some((m) => m.func === 'SetCmdToDevice' && Number(m.flag) === 4));
    await waitFor('the pad to stop', async () => (await padCounts()).text.includes('capture: off'), 10000);
    await waitFor('Start to be offered again', () => page.locator('#start-btn').isEnabled());
    check(await page.locator('#capture-badge').isHidden(), 'the capture badge is still shown');
    check(await page.locator('#done-btn').isDisabled() && await page.locator('#cancel-btn').isDisabled(),
      'Done or Cancel still enabled');
    const imagesAfterStop = frames.images.length;
    const samplesAfterStop = (await padCounts()).samples;
    // The pad writes nothing more, so nothing more may arrive: a bounded look for stragglers.
    await sleep(1000);
    check(frames.images.length === imagesAfterStop, `${frames.images.length - imagesAfterStop} images after the capture ended`);
    check((await padCounts()).samples === samplesAfterStop, 'the pad went on writing');
    await shot(page, '07-failed-start');

    progress.step = 'unplug';
    await ctl('unplug');
    await waitFor('the pad to show as missing', async () => (await pill(page, 'pad-pill')) === 'bad');
    check((await text(page, 'banner-title')).includes('No signature pad found'), 'no "pad missing" banner');
    await shot(page, '08-unplugged');

    progress.step = 'replug';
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
      await shot(page, '09-replugged');
    } else {
      say('SKIP replug recovery: reopening the pad needs the kernel\'s plug events, which only root can send');
    }

    progress.step = 'service gone';
    await rig.stopService();
    await waitFor('the service pill to turn bad', async () => (await pill(page, 'service-pill')) === 'bad');
    check((await text(page, 'banner-title')).includes('not running'), 'no "service not reachable" banner');
    check(await page.locator('#start-btn').isDisabled(), 'Start is enabled without a service');
    await shot(page, '10-no-service');

    progress.step = 'service back';
    await rig.startService();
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

let currentPage = null;
await runTest(rig, main);
