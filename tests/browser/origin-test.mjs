// Which web sites reach the signing service, in Debian's chromium against the real KDInkwise and
// the pad emulator. The shop is a local https server (self-signed certificate) at
// https://shop.example:PORT, which chromium maps to 127.0.0.1 and treats as a public address, so
// its Local Network Access check applies as on a real site:
//   (a) not on any list, with the browser's permission: the service refuses it, no data;
//   (b) in the user's list: blocked by the browser without its permission; with it, a capture
//       delivers every pen sample the pad sent;
//   (c) in the system list through `inkwise-cli origins --system allow`, which writes the
//       browser's managed policy: in a new browser, without any permission, the page client
//       (web/inkwise.js) reaches 'open' and a capture delivers every pen sample.
// Runs inside a mount namespace with a private /etc (run-browser-test.sh origins), so the managed
// policy and the system list exist only for this test.
//
//   node origin-test.mjs --bin DIR --lib DIR --web DIR --chromium PATH --page FILE --client-page FILE
// Exit status 0 passed, 1 failed.
import { chromium } from 'playwright-core';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { promisify } from 'node:util';
import { Rig, check, parseArgs, progress, say, waitFor, runTest } from './harness.mjs';

const execFileP = promisify(execFile);
const args = parseArgs(process.argv.slice(2), ['bin', 'lib', 'web', 'chromium', 'page', 'client-page']);
const rig = new Rig(args);
// The service and the CLI share the user's configuration directory.
const userEnv = { XDG_CONFIG_HOME: path.join(rig.workDir, 'config'), XDG_STATE_HOME: path.join(rig.workDir, 'state') };
Object.assign(rig.serviceEnv, userEnv);

async function cli(...argv) {
  const { stdout } = await execFileP(path.join(args.bin, 'inkwise-cli'), ['origins', ...argv],
    { env: { ...process.env, ...userEnv } });
  return stdout;
}

// --- the shop -----------------------------------------------------------------------------
async function startShop() {
  const key = path.join(rig.workDir, 'shop.key');
  const cert = path.join(rig.workDir, 'shop.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=shop.example', '-addext', 'subjectAltName=DNS:shop.example'], { stdio: 'ignore' });
  const files = {
    '/': [args.page, 'text/html'],
    '/client.html': [args['client-page'], 'text/html'],
    '/inkwise.js': [path.join(args.web, 'inkwise.js'), 'text/javascript'],
  };
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const file = files[new URL(req.url, 'https://x').pathname];
    if (!file) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Content-Type': file[1], 'Cache-Control': 'no-store' }).end(fs.readFileSync(file[0]));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

async function launch(shopPort) {
  return chromium.launch({
    executablePath: args.chromium, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--no-first-run', '--ignore-certificate-errors', '--host-resolver-rules=MAP shop.example 127.0.0.1',
           `--ip-address-space-overrides=127.0.0.1:${shopPort}=public`],
  });
}

// Opens the shop in a new context (granted the local network permission when grant) and
// connects its page to the service; returns the page and what its console said.
async function openShop(browser, shop, grant) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  if (grant) await context.grantPermissions(['local-network-access'], { origin: shop });
  const page = await context.newPage();
  const console = [];
  page.on('console', (m) => console.push(m.text()));
  await page.goto(`${shop}/`);
  await page.evaluate(() => window.connect());
  const state = await waitFor('the socket to open or close',
    () => page.evaluate(() => (pad.opened || pad.closeCode !== null ? { ...pad } : null)));
  return { context, page, console, state };
}

// The socket never opened and the page received nothing; the pad was not touched.
async function expectRefused(browser, shop, grant, why) {
  const before = await rig.padCounts();
  const { context, page, console, state } = await openShop(browser, shop, grant);
  check(!state.opened && state.closeCode === 1006, `the socket: ${JSON.stringify(state)}`);
  check(console.some((line) => why.test(line)), `no console line matching ${why}: ${console.join(' | ')}`);
  // Nothing arrives later either: the emulator's state is the same after a round trip to it.
  const after = await rig.padCounts();
  check(after.signatures === before.signatures && !after.writing, 'the pad started a capture');
  check((await page.evaluate(() => pad.funcs.length)) === 0, 'the page received messages');
  await context.close();
}

// A capture from the shop's page: every pen sample the pad sent reaches the page.
async function expectCapture(browser, shop, grant) {
  const { context, page, state } = await openShop(browser, shop, grant);
  check(state.opened, `the socket did not open: ${JSON.stringify(state)}`);
  await page.evaluate(() => send({ func: 'GetDeviceInfo' }));
  await waitFor('the device information', () => page.evaluate(() => pad.funcs.includes('GetDeviceInfo')));
  const before = await rig.padCounts();
  await page.evaluate(() => send({ func: 'SetCmdToDevice', flag: 1, point_type: 0 }));
  const done = await rig.waitForSignature(before.signatures);
  const samples = done.samples - before.samples;
  check(samples > 50, `the pad sent only ${samples} samples`);
  await waitFor(`all ${samples} samples on the page`, () => page.evaluate((n) => pad.touch >= n, samples));
  check((await page.evaluate(() => pad.touch)) === samples, 'the page received more samples than the pad sent');
  await page.evaluate(() => send({ func: 'SetCmdToDevice', flag: 4 }));
  await context.close();
}

// The shop's page with the page client, in a context without any permission granted: the client
// reaches 'open' by itself (never 'blocked' or 'refused'), and a capture through it delivers every
// pen sample the pad sent.
async function expectClientCapture(browser, shop) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  try {
    const page = await context.newPage();
    await page.goto(`${shop}/client.html?timeout=15000`);
    await waitFor("the client's state 'open'", () => page.evaluate(() => window.t.ink.state === 'open'));
    const seen = await page.evaluate(() => window.t.states.map((s) => s.state));
    check(!seen.includes('blocked') && !seen.includes('refused'), `states ${seen.join(' ')}`);
    const permission = await page.evaluate(() => navigator.permissions.query({ name: 'local-network-access' })
      .then((s) => s.state, () => 'not known'));
    say(`client open (states ${seen.join(' ')}; the site's own permission: ${permission})`);
    const before = await rig.padCounts();
    await page.evaluate(async () => { await window.t.ink.getDeviceInfo(); await window.t.ink.startCapture({ mode: 'points' }); });
    const done = await rig.waitForSignature(before.signatures);
    const samples = done.samples - before.samples;
    await waitFor(`all ${samples} samples on the page`,
      async () => (await page.evaluate(() => window.t.samples.length)) >= samples);
    check((await page.evaluate(() => window.t.samples.length)) === samples, 'the page received more samples than the pad sent');
    await page.evaluate(() => window.t.ink.finish({ keep: false }));
  } finally {
    await context.close();
  }
}

async function main() {
  progress.step = 'start-up';
  await rig.startPad(['--sample-rate', '400', '--capture-delay', '300']);
  await rig.startService();
  const server = await startShop();
  const shopPort = server.address().port;
  const shop = `https://shop.example:${shopPort}`;
  let browser = await launch(shopPort);
  try {
    progress.step = '(a) not on the list';
    // The browser lets it through; the service (offscreen: nobody to ask) refuses the handshake.
    await expectRefused(browser, shop, true, /Unexpected response code: 403/);

    progress.step = '(b) in the user list';
    say(await cli('allow', shop));
    await expectRefused(browser, shop, false, /ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS|local network/i);
    await expectCapture(browser, shop, true);

    progress.step = '(c) in the system list with the managed policy';
    say(await cli('forget', shop));
    say(await cli('allow', '--system', shop));
    const policy = JSON.parse(fs.readFileSync('/etc/chromium/policies/managed/inkwise.json', 'utf8'));
    check(policy.LoopbackNetworkAllowedForUrls?.includes(shop), `the managed policy: ${JSON.stringify(policy)}`);
    // A browser reads its managed policy when it starts.
    await browser.close();
    browser = await launch(shopPort);
    await expectClientCapture(browser, shop);
    say('PASS');
  } finally {
    await browser.close();
    server.close();
  }
}

await runTest(rig, main);
