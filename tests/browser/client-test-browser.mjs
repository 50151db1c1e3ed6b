// The page client (web/inkwise.js) on a public https site in a real browser, against the real
// KDInkwise and the pad emulator: the browser's local network access permission, the service's
// origin lists and consent, a service that stops and starts, two pages at once.
//
//   node client-test-browser.mjs --browser chromium|firefox --executable PATH
//        --bin DIR --lib DIR --web DIR --artifacts DIR
//
// The site is a local https server (self-signed certificate) whose names the browser maps to
// 127.0.0.1; chromium is told to treat that address as public, so its Local Network Access
// check applies as on a real site. What the page's client reports is checked against what the
// page's socket saw (a recording WebSocket beside the client) and the emulator's counts.
// Exit status 0 passed, 1 failed.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { PORT, Rig, check, parseArgs, progress, say, settle, sleep, waitFor, runTest } from './harness.mjs';

const args = parseArgs(process.argv.slice(2), ['browser', 'executable', 'bin', 'lib', 'web', 'artifacts']);
const SITE_PORT = 8443;
const site = (name) => `https://${name}:${SITE_PORT}`;
const ALLOWED = site('shop.example');
const ALSO_ALLOWED = site('app.example');
const DENIED = site('evil.example');
const UNKNOWN = site('new.example');
const here = path.dirname(fileURLToPath(import.meta.url));
const rig = new Rig(args);

// --- the site -----------------------------------------------------------------------------
function startSite() {
  const key = path.join(rig.workDir, 'site.key');
  const cert = path.join(rig.workDir, 'site.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=shop.example',
    '-addext', 'subjectAltName=DNS:shop.example,DNS:app.example,DNS:evil.example,DNS:new.example'], { stdio: 'ignore' });
  const files = {
    '/': [path.join(here, 'client-page.html'), 'text/html'],
    '/inkwise.js': [path.join(args.web, 'inkwise.js'), 'text/javascript'],
  };
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const url = new URL(req.url, 'https://x');
    const file = files[url.pathname];
    if (!file) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Content-Type': file[1], 'Cache-Control': 'no-store' }).end(fs.readFileSync(file[0]));
  });
  return new Promise((resolve) => server.listen({ port: SITE_PORT, host: '::', ipv6Only: false }, () => resolve(server)));
}

// A stand-in service for the consent answer nobody can give offscreen: the real one asks only
// where a system tray runs (none here; its own tests drive the tray's answers). It holds the
// page's connection, says it asks the user, and closes as the service does on a denial.
function startConsentDenyingService() {
  const server = http.createServer((req, res) => {
    if (req.url !== '/inkwise/origin') { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Access-Control-Allow-Origin': req.headers.origin ?? '*', 'Cache-Control': 'no-store',
                         'Content-Type': 'application/json' });
    res.end(JSON.stringify({ origin: req.headers.origin, state: 'unknown' }));
  });
  const wss = new WebSocketServer({ server });
  const seen = { requests: [] };
  wss.on('connection', (socket, req) => {
    socket.on('message', (data) => seen.requests.push(JSON.parse(String(data))));
    socket.send(JSON.stringify({ func: 'Consent', state: 'pending', origin: req.headers.origin }, null, 3));
    setTimeout(() => socket.close(1008, 'denied by the user'), 500);
  });
  return new Promise((resolve) => server.listen(PORT, '127.0.0.1', () => resolve({
    seen, close: () => new Promise((r) => { wss.close(); server.close(r); server.closeAllConnections(); }),
  })));
}

// --- the browsers -------------------------------------------------------------------------
const HOSTS = ['shop.example', 'app.example', 'evil.example', 'new.example'];

async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: args.executable, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--no-first-run', '--ignore-certificate-errors',
           `--host-resolver-rules=${HOSTS.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`,
           `--ip-address-space-overrides=127.0.0.1:${SITE_PORT}=public`],
  });
  return {
    lna: true,
    async newContext() {
      const context = await browser.newContext({ ignoreHTTPSErrors: true });
      return {
        async open(url) {
          const page = await context.newPage();
          await page.goto(url);
          return page;
        },
        grant: (origin) => context.grantPermissions(['local-network-access'], { origin }),
        // The person's answer to the browser's question: 'denied', or 'prompt' for a question not
        // answered yet (headless chromium otherwise reads an undecided permission as denied, having
        // no prompt to show). Playwright grants only; the DevTools protocol sets any answer.
        async setPermission(origin, setting) {
          const page = context.pages()[0] ?? await context.newPage();
          const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
          const session = await browser.newBrowserCDPSession();
          await session.send('Browser.setPermission', { permission: { name: 'local-network-access' }, setting,
                                                         origin, browserContextId: targetInfo.browserContextId });
        },
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

async function launchFirefox() {
  const { default: puppeteer } = await import('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: args.executable, headless: true, acceptInsecureCerts: true,
    extraPrefsFirefox: { 'network.dns.localDomains': HOSTS.join(',') },
  });
  return {
    lna: false,
    async newContext() {
      const context = await browser.createBrowserContext();
      return {
        async open(url) {
          const page = await context.newPage();
          await page.goto(url);
          return page;
        },
        grant: async () => { throw new Error('no way to grant the local network permission over WebDriver BiDi'); },
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

// --- what the page reports ----------------------------------------------------------------
const pageState = (page) => page.evaluate(() => window.t.ink.state);
const attempts = (page) => page.evaluate(() => window.t.wire.attempts);
const states = (page) => page.evaluate(() => window.t.states.map((s) => s.state));

async function waitForState(page, state, timeoutMs = 10000) {
  await waitFor(`state '${state}'`, async () => (await pageState(page)) === state, timeoutMs);
  return page.evaluate(() => window.t.ink.stateInfo);
}

// No further connection attempt within a while: the client does not retry by itself.
async function checkNoRetries(page, ms = 3000) {
  const before = await attempts(page);
  await sleep(ms);
  const after = await attempts(page);
  check(after === before, `${after - before} connection attempts after the client gave up`);
}

async function writeOrigins() {
  const dir = path.join(rig.workDir, 'config', 'inkwise');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'origins.conf'),
    `allow ${ALLOWED}\nallow ${ALSO_ALLOWED}\ndeny ${DENIED}\n`);
  rig.serviceEnv.XDG_CONFIG_HOME = path.join(rig.workDir, 'config');
}

// A page of the allowed site in a context of its own (granted the browser's permission where the
// browser has one), in state 'open'; fn(page) runs, then the context closes.
async function withOpenPage(browser, query, fn) {
  const context = await browser.newContext();
  try {
    if (browser.lna) await context.grant(ALLOWED);
    const page = await context.open(`${ALLOWED}/${query}`);
    await waitForState(page, 'open');
    return await fn(page);
  } finally {
    await context.close();
  }
}

// --- the scenarios ------------------------------------------------------------------------
const scenarios = [];
const scenario = (name, needs, fn) => scenarios.push({ name, needs, fn });

scenario('permission undecided: awaiting the browser within 2 s, a request waits; granted: connects by itself within 2 s; then a capture',
  ['lna'], async (browser) => {
    const context = await browser.newContext();
    try {
      await context.setPermission(ALLOWED, 'prompt');
      const page = await context.open(`${ALLOWED}/`);
      await settle(() => pageState(page), (state) => state === 'awaiting-browser', 5000);
      check(await pageState(page) === 'awaiting-browser', `states ${(await states(page)).join(' ')}, permission ${
        await page.evaluate(() => navigator.permissions.query({ name: 'local-network-access' }).then((p) => p.state))}`);
      const info = await page.evaluate(() => window.t.ink.stateInfo);
      const at = await page.evaluate(() => window.t.states.find((s) => s.state === 'awaiting-browser').at);
      say(`awaiting the browser after ${Math.round(at)} ms: ${info.sentence} ${info.remedy}`);
      check(at < 2000, `awaiting the browser only after ${Math.round(at)} ms`);
      check(/apps on this device/.test(info.remedy), `the remedy does not use the browser's words: ${info.remedy}`);
      const seen = await states(page);
      check(!seen.includes('blocked') && !seen.includes('closed'), `states ${seen.join(' ')}`);
      await page.evaluate(() => { window.t.waiting = window.t.ink.getDeviceStatus().then((r) => r.attached, (e) => e.code); });
      await checkNoRetries(page);
      check(await pageState(page) === 'awaiting-browser', `state ${await pageState(page)} while the browser asks`);

      progress.step = 'the browser\'s question answered: Allow';
      const granted = Date.now();
      await context.grant(ALLOWED);
      await waitForState(page, 'open', 5000);
      const took = Date.now() - granted;
      say(`open ${took} ms after the grant`);
      check(took < 2000, `open only ${took} ms after the grant`);
      const waited = await page.evaluate(() => window.t.waiting);
      check(waited === true, `the request made while the browser asked ended with ${waited}`);

      progress.step = 'a new page of the granted site: open and a capture';
      const second = await context.open(`${ALLOWED}/?timeout=15000`);
      await waitForState(second, 'open', 5000);
      const before = await rig.padCounts();
      await second.evaluate(async () => { await window.t.ink.getDeviceInfo(); await window.t.ink.startCapture({ mode: 'points' }); });
      const after = await rig.waitForSignature(before.signatures);
      const written = after.samples - before.samples;
      await waitFor(`all ${written} samples on the page`,
        async () => (await second.evaluate(() => window.t.samples.length)) >= written, 10000);
      await second.evaluate(() => window.t.ink.finish({ keep: false }));
      check(await second.evaluate(() => window.t.samples.length) === written, 'more samples than the pad wrote');
    } finally {
      await context.close();
    }
  });

scenario('permission denied: blocked within 2 s, no retries, requests refused; granted later: connects by itself',
  ['lna'], async (browser) => {
    const context = await browser.newContext();
    try {
      await context.setPermission(ALLOWED, 'denied');
      const page = await context.open(`${ALLOWED}/`);
      const info = await waitForState(page, 'blocked', 5000);
      const blockedAt = await page.evaluate(() => window.t.states.find((s) => s.state === 'blocked').at);
      say(`blocked after ${Math.round(blockedAt)} ms: ${info.sentence} (${info.reason})`);
      check(blockedAt < 2000, `blocked only after ${Math.round(blockedAt)} ms`);
      check(/apps on this device/.test(info.remedy), `the remedy does not use the browser's words: ${info.remedy}`);
      await checkNoRetries(page);
      check(await attempts(page) === 1, `${await attempts(page)} attempts`);
      await page.evaluate(() => window.t.ink.getDeviceStatus().then(() => 'resolved', (e) => `${e.code} ${e.reported}`))
        .then((code) => check(code === 'blocked true', `a request while blocked ended with ${code}`));

      progress.step = 'permission granted while the page is open';
      await context.grant(ALLOWED);
      await waitForState(page, 'open', 5000);
    } finally {
      await context.close();
    }
  });

scenario('a site the service refuses: refused, no retries', [], async (browser) => {
  const context = await browser.newContext();
  try {
    for (const origin of [DENIED, UNKNOWN]) {
      progress.step = `refused: ${origin}`;
      if (browser.lna) await context.grant(origin);
      const page = await context.open(`${origin}/`);
      const info = await waitForState(page, 'refused', 5000);
      say(`${origin}: ${info.sentence} (${info.reason}, ${info.origin})`);
      check(info.origin === origin, `the probe named ${info.origin}`);
      check(!(await page.evaluate(() => window.t.wire.received.length)), 'a refused page received a frame');
      await checkNoRetries(page);
    }
  } finally {
    await context.close();
  }
});

scenario('the service stops and starts: closed, then open, and the waiting requests complete', [], (browser) =>
  withOpenPage(browser, '?timeout=20000', async (page) => {
    await rig.stopService();
    await waitForState(page, 'closed', 5000);
    await page.evaluate(() => {
      window.t.pending = Promise.all([window.t.ink.getDeviceStatus(), window.t.ink.getDeviceInfo(),
        window.t.ink.getDeviceStatus()]);
    });
    await rig.startService();
    await waitForState(page, 'open', 10000);
    const [status, info, again] = await page.evaluate(() => window.t.pending);
    check(status.attached && again.attached && info.width === 800, `replies ${JSON.stringify([status, info, again])}`);
    const seen = await states(page);
    check(seen.indexOf('closed') < seen.lastIndexOf('open'), `states ${seen.join(' ')}`);
  }));

scenario('two pages, 1000 interleaved requests each: every reply reaches its own request', [], async (browser) => {
  const context = await browser.newContext();
  try {
    const pages = [];
    for (const origin of [ALLOWED, ALSO_ALLOWED]) {
      if (browser.lna) await context.grant(origin);
      const page = await context.open(`${origin}/?timeout=60000`);
      await waitForState(page, 'open');
      pages.push(page);
    }
    const results = await Promise.all(pages.map((page) => page.evaluate(async () => {
      const ink = window.t.ink;
      const calls = Array.from({ length: 1000 }, (_, i) => (i % 2 ? ink.getDeviceInfo() : ink.getDeviceStatus()));
      const replies = await Promise.allSettled(calls);
      const wrong = replies.filter((r, i) => r.status !== 'fulfilled' ||
        (i % 2 ? r.value.width !== 800 : r.value.attached !== true)).length;
      // On the wire: one reply per request sent, with that request's id and kind.
      const sent = new Map(window.t.wire.sent.map((m) => [m.id, m.func]));
      const replyIds = window.t.wire.received.filter((m) => m.func === 'GetDeviceStatus' || m.func === 'GetDeviceInfo');
      const foreign = replyIds.filter((m) => sent.get(m.id) !== m.func).length;
      const distinct = new Set(replyIds.map((m) => m.id)).size;
      return { wrong, sent: sent.size, replies: replyIds.length, distinct, foreign, maxOnWire: window.t.wire.maxOnWire };
    })));
    say(`two pages: ${JSON.stringify(results)}`);
    for (const r of results) {
      check(r.wrong === 0, `${r.wrong} requests failed or got another kind of answer`);
      check(r.replies === r.sent && r.distinct === r.sent && r.foreign === 0,
        `${r.sent} requests sent, ${r.replies} replies (${r.distinct} distinct ids, ${r.foreign} not this page's)`);
      // The real service repeats ids, so the client keeps several requests on the wire.
      check(r.maxOnWire > 1, `at most ${r.maxOnWire} request on the wire at once`);
    }
  } finally {
    await context.close();
  }
});

scenario('the signature record through the client: a picture on the pad, a capture, its record', [], (browser) =>
  withOpenPage(browser, '?timeout=15000', async (page) => {
    // A PNG of the pad's size drawn by the page; its digest by the browser's own SHA-256.
    const shown = await page.evaluate(async () => {
      const ink = window.t.ink;
      const { width, height } = await ink.getDeviceInfo();
      const canvas = document.createElement('canvas');
      Object.assign(canvas, { width, height });
      const g = canvas.getContext('2d');
      g.fillStyle = '#fff';
      g.fillRect(0, 0, width, height);
      g.fillStyle = '#000';
      g.fillText('Pay 10.00 EUR to Shop Example', 20, 40);
      const data = canvas.toDataURL('image/png').split(',')[1];
      const digest = await crypto.subtle.digest('SHA-256', Uint8Array.from(atob(data), (c) => c.charCodeAt(0)));
      const { sha256 } = await ink.showPadPicture({ data });
      return { sha256, expected: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
    });
    check(shown.sha256 === shown.expected, `showPadPicture gave ${shown.sha256}, the file's SHA-256 is ${shown.expected}`);

    // The document is named at the start, before the signer signs.
    const docHash = { alg: 'sha-256', value: 'ab'.repeat(32) };
    const before = await rig.padCounts();
    await page.evaluate((hash) => window.t.ink.startCapture({ mode: 'points', docHash: hash }), docHash);
    const after = await rig.waitForSignature(before.signatures);
    const written = after.samples - before.samples;
    await waitFor(`all ${written} samples on the page`,
      async () => (await page.evaluate(() => window.t.samples.length)) >= written, 10000);
    const record = await page.evaluate(async (hash) => {
      await window.t.ink.finish({ keep: true });
      const r = await window.t.ink.getSignatureData({ format: 'json', docHash: hash });
      return { format: r.format, encrypted: r.encrypted, json: JSON.parse(atob(r.data)) };
    }, docHash);
    const { json } = record;
    say(`record: ${json.sampleCount} samples, ${json.strokeCount} strokes, origin ${json.origin}`);
    check(record.format === 'json' && record.encrypted === false, `record ${record.format}, encrypted ${record.encrypted}`);
    check(json.sampleCount === written && json.samples.length === written,
      `the record holds ${json.sampleCount} (${json.samples.length}) samples, the pad wrote ${written}`);
    check(json.origin === ALLOWED, `the record's origin ${json.origin}`);
    check(json.documentHash?.value === docHash.value && json.binding === 'captureStart',
      `the record's binding ${json.binding}, document hash ${JSON.stringify(json.documentHash)}`);
    const other = await page.evaluate(() => window.t.ink.getSignatureData({ docHash: { alg: 'sha-256', value: 'cd'.repeat(32) } })
      .then(() => 'resolved', (e) => e.code));
    check(other === -33, `a record asked for another document: ${other}`);
    check(json.pictures?.some((p) => p.sha256 === shown.sha256), `the record's pictures ${JSON.stringify(json.pictures)}`);
  }));

scenario('consent denied by the user: refused, no retries', [], async (browser) => {
  const context = await browser.newContext();
  await rig.stopService();
  const fake = await startConsentDenyingService();
  try {
    if (browser.lna) await context.grant(UNKNOWN);
    const page = await context.open(`${UNKNOWN}/`);
    await waitForState(page, 'awaiting-consent', 5000);
    const waiting = page.evaluate(() => window.t.ink.getDeviceStatus().then(() => 'resolved', (e) => e.code));
    const info = await waitForState(page, 'refused', 5000);
    check(info.reason === 'denied by the user', `reason ${info.reason}`);
    check(await waiting === 'refused', `the waiting request ended with ${await waiting}`);
    check(fake.seen.requests.length === 0, 'the client sent a request while the user was asked');
    await checkNoRetries(page);
  } finally {
    await context.close();
    await fake.close();
    await rig.startService();
  }
});

// --- main -----------------------------------------------------------------------------------
async function main() {
  fs.mkdirSync(args.artifacts, { recursive: true });
  progress.step = 'start-up';
  await writeOrigins();
  await rig.startPad(['--sample-rate', '400', '--capture-delay', '300']);
  await rig.startService();
  const server = await startSite();
  const browser = args.browser === 'firefox' ? await launchFirefox() : await launchChromium();
  const failed = [];
  try {
    for (const s of scenarios) {
      if (process.env.INKWISE_SCENARIO && !s.name.includes(process.env.INKWISE_SCENARIO)) continue;
      if (s.needs.includes('lna') && !browser.lna) {
        say(`SKIP ${s.name}: ${args.browser} here has no way to make a local site public or to grant its local network permission`);
        continue;
      }
      progress.step = s.name;
      say(`--- ${s.name}`);
      try {
        await s.fn(browser);
        say('ok');
      } catch (e) {
        failed.push(s.name);
        console.error(`FAIL ${e.stack ?? e}`);
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  if (failed.length) throw new Error(`${failed.length} of ${scenarios.length} failed: ${failed.join('; ')}`);
  say('PASS');
}

await runTest(rig, main);
