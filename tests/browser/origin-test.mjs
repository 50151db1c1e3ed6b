// Which web sites reach the signing service, in Debian's chromium against the real KDInkwise and
// the pad emulator. The shop is a local https server (self-signed certificate) at
// https://shop.example:PORT, which chromium maps to 127.0.0.1 and treats as a public address, so
// its Local Network Access check applies as on a real site:
//   (a) not on any list, with the browser's permission: the service refuses it, no data;
//   (b) in the user's list: blocked by the browser without its permission; with it, a capture
//       delivers every pen sample the pad sent;
//   (c) in the system list through `inkwise-cli origins --system allow`, which writes the
//       browser's managed policy: a new browser lets it through without any permission.
// Runs inside a mount namespace with a private /etc (run-origin-test.sh), so the managed policy
// and the system list exist only for this test.
//
//   node origin-test.mjs --bin DIR --lib DIR --web DIR --chromium PATH --page FILE
// Exit status 0 passed, 1 failed.
import { chromium } from 'playwright-core';
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);
const SERVICE_PORT = 12351;

const args = {};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
for (const need of ['bin', 'lib', 'web', 'chromium', 'page']) {
  if (!args[need]) throw new Error(`missing --${need}`);
}

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'inkwise-origin-'));
const padSocket = path.join(workDir, 'pad.sock');
const logs = { KDInkwise: path.join(workDir, 'KDInkwise.log'), emulator: path.join(workDir, 'padsim.log') };
// The service and the CLI share the user's configuration directory.
const userEnv = { ...process.env, XDG_CONFIG_HOME: path.join(workDir, 'config'),
                  XDG_STATE_HOME: path.join(workDir, 'state') };
const children = new Set();
let step = 'start-up';

function check(condition, text) {
  if (!condition) throw new Error(`${step}: ${text}`);
}

async function waitFor(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${step}: timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function run(file, argv, env, logFile) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(file, argv, { env, cwd: args.web, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

async function stopAll() {
  for (const child of [...children]) {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(timer);
  }
}

async function padCounts() {
  const { stdout } = await execFileP(path.join(args.bin, 'inkwise-padsim'), ['ctl', '--socket', padSocket, 'status']);
  const m = /signatures written (\d+), (\d+) samples/.exec(stdout);
  check(m, `emulator status: ${stdout}`);
  return { signatures: Number(m[1]), samples: Number(m[2]), writing: stdout.includes('writing the signature') };
}

async function cli(...argv) {
  const { stdout } = await execFileP(path.join(args.bin, 'inkwise-cli'), ['origins', ...argv], { env: userEnv });
  return stdout;
}

// --- the shop -----------------------------------------------------------------------------
async function startShop() {
  const key = path.join(workDir, 'shop.key');
  const cert = path.join(workDir, 'shop.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=shop.example', '-addext', 'subjectAltName=DNS:shop.example'], { stdio: 'ignore' });
  const html = fs.readFileSync(args.page);
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' }).end(html);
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
  const before = await padCounts();
  const { context, page, console, state } = await openShop(browser, shop, grant);
  check(!state.opened && state.closeCode === 1006, `the socket: ${JSON.stringify(state)}`);
  check(console.some((line) => why.test(line)), `no console line matching ${why}: ${console.join(' | ')}`);
  // Nothing arrives later either: the emulator's state is the same after a round trip to it.
  const after = await padCounts();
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
  const before = await padCounts();
  await page.evaluate(() => send({ func: 'SetCmdToDevice', flag: 1, point_type: 0 }));
  const done = await waitFor('the emulator to finish its signature', async () => {
    const c = await padCounts();
    return c.signatures > before.signatures && !c.writing ? c : null;
  }, 20000);
  const samples = done.samples - before.samples;
  check(samples > 50, `the pad sent only ${samples} samples`);
  await waitFor(`all ${samples} samples on the page`, () => page.evaluate((n) => pad.touch >= n, samples));
  check((await page.evaluate(() => pad.touch)) === samples, 'the page received more samples than the pad sent');
  await page.evaluate(() => send({ func: 'SetCmdToDevice', flag: 4 }));
  await context.close();
}

async function main() {
  step = 'emulator';
  run(path.join(args.bin, 'inkwise-padsim'), ['--socket', padSocket, '--sample-rate', '400', '--capture-delay', '300',
    '--uevents', '0'], process.env, logs.emulator);
  await waitFor('the emulator to listen', () => fs.existsSync(`${padSocket}.ctl`));

  step = 'service';
  await waitFor(`port ${SERVICE_PORT} to be free (another KDInkwise running?)`, async () => !(await listening(SERVICE_PORT)), 90000);
  const service = run(path.resolve(args.bin, 'KDInkwise'), [], {
    ...userEnv, LD_PRELOAD: path.resolve(args.lib, 'libhidapi-padsim.so'), INKWISE_PADSIM_SOCKET: padSocket,
    QT_QPA_PLATFORM: 'offscreen' }, logs.KDInkwise);
  await waitFor(`KDInkwise to listen on ${SERVICE_PORT}`, async () => {
    check(children.has(service), 'KDInkwise ended at start');
    return listening(SERVICE_PORT);
  }, 20000);

  const server = await startShop();
  const shopPort = server.address().port;
  const shop = `https://shop.example:${shopPort}`;
  let browser = await launch(shopPort);
  try {
    step = '(a) not on the list';
    // The browser lets it through; the service (offscreen: nobody to ask) refuses the handshake.
    await expectRefused(browser, shop, true, /Unexpected response code: 403/);

    step = '(b) in the user list';
    console.log(await cli('allow', shop));
    await expectRefused(browser, shop, false, /ERR_BLOCKED_BY_LOCAL_NETWORK_ACCESS_CHECKS|local network/i);
    await expectCapture(browser, shop, true);

    step = '(c) in the system list with the managed policy';
    console.log(await cli('forget', shop));
    console.log(await cli('allow', '--system', shop));
    const policy = JSON.parse(fs.readFileSync('/etc/chromium/policies/managed/inkwise.json', 'utf8'));
    check(policy.LoopbackNetworkAllowedForUrls?.includes(shop), `the managed policy: ${JSON.stringify(policy)}`);
    // A browser reads its managed policy when it starts.
    await browser.close();
    browser = await launch(shopPort);
    await expectCapture(browser, shop, false);
    console.log('PASS');
  } finally {
    await browser.close();
    server.close();
  }
}

let status = 0;
try {
  await main();
} catch (e) {
  status = 1;
  console.error(`FAIL ${e.stack ?? e}`);
  for (const [name, file] of Object.entries(logs)) {
    if (fs.existsSync(file)) console.error(`--- ${name} (last lines) ---\n${fs.readFileSync(file, 'utf8').slice(-3000)}`);
  }
} finally {
  await stopAll();
  fs.rmSync(workDir, { recursive: true, force: true });
}
process.exit(status);
