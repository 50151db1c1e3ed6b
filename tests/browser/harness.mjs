// What the browser tests share: waiting on conditions, the pad emulator and the real KDInkwise
// as child processes in a scratch directory, the emulator's control commands.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);
export const PORT = 12351;

// --name value pairs; every name of required must be given.
export function parseArgs(argv, required) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of required) {
    if (!args[need]) throw new Error(`missing --${need}`);
  }
  return args;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The step a failure message names.
export const progress = { step: 'start-up', t0: Date.now() };
export function say(text) { console.log(`[${((Date.now() - progress.t0) / 1000).toFixed(1)}s] ${text}`); }
export function check(condition, text) {
  if (!condition) throw new Error(`${progress.step}: ${text}`);
}

export async function waitFor(what, fn, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${progress.step}: timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

// Polls fn until ok(value) or the deadline; returns the last value either way, for the caller
// to check with a message that says what was seen.
export async function settle(fn, ok, timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (ok(value) || Date.now() > deadline) return value;
    await sleep(50);
  }
}

export function portTaken(port = PORT) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The emulator and the service of one test run, in a scratch directory removed by stopAll.
export class Rig {
  constructor({ bin, lib, web }) {
    this.bin = bin;
    this.lib = lib;
    this.web = web;
    this.workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'inkwise-browser-'));
    this.padSocket = path.join(this.workDir, 'pad.sock');
    this.padLog = path.join(this.workDir, 'padsim.log');
    this.serviceLog = path.join(this.workDir, 'KDInkwise.log');
    this.children = new Set();
    this.service = null;
    this.serviceEnv = {};   // added to the service's environment
  }

  startChild(file, argv, options, logFile) {
    const out = fs.openSync(logFile, 'a');
    const child = spawn(file, argv, { ...options, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.children.add(child);
    child.exitPromise = new Promise((resolve) => child.once('exit', (code, signal) => {
      this.children.delete(child);
      resolve({ code, signal });
    }));
    return child;
  }

  async stopChild(child) {
    if (!child || !this.children.has(child)) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await child.exitPromise;
    clearTimeout(timer);
  }

  async ctl(...command) {
    const { stdout } = await execFileP(path.join(this.bin, 'inkwise-padsim'), ['ctl', '--socket', this.padSocket, ...command]);
    return stdout;
  }

  async padCounts() {
    const text = await this.ctl('status');
    const m = /signatures written (\d+), (\d+) samples/.exec(text);
    return { signatures: Number(m?.[1]), samples: Number(m?.[2]), writing: text.includes('writing the signature'), text };
  }

  async startPad(extra = []) {
    const pad = this.startChild(path.join(this.bin, 'inkwise-padsim'), [
      '--socket', this.padSocket, '--uevents', process.getuid() === 0 ? '1' : '0', ...extra,
    ], {}, this.padLog);
    await waitFor('the emulator to listen', () => fs.existsSync(`${this.padSocket}.ctl`), 10000);
    return pad;
  }

  // Waits until the emulator has written one more signature than signaturesBefore.
  async waitForSignature(signaturesBefore) {
    return waitFor('the emulator to finish its signature', async () => {
      const c = await this.padCounts();
      return c.signatures > signaturesBefore && !c.writing ? c : null;
    }, 20000);
  }

  async startService() {
    // The single-instance rule and the fixed port mean only one service may run on the machine.
    await waitFor(`port ${PORT} to be free (another KDInkwise running?)`, async () => !(await portTaken()), 90000);
    const env = { ...process.env, ...this.serviceEnv };
    env.LD_PRELOAD = path.resolve(this.lib, 'libhidapi-padsim.so');
    env.INKWISE_PADSIM_SOCKET = this.padSocket;
    env.QT_QPA_PLATFORM = 'offscreen';
    // The service is started by its full path without arguments, in the page's directory.
    const service = this.startChild(path.resolve(this.bin, 'KDInkwise'), [], { cwd: this.web, env }, this.serviceLog);
    await waitFor(`KDInkwise to listen on ${PORT}`, async () => {
      if (!this.children.has(service)) {
        throw new Error(`KDInkwise ended at start:\n${fs.readFileSync(this.serviceLog, 'utf8').slice(-2000)}`);
      }
      return portTaken();
    }, 20000);
    this.service = service;
    return service;
  }

  async stopService() {
    await this.stopChild(this.service);
    this.service = null;
  }

  logs() {
    let text = '';
    for (const [name, file] of [['KDInkwise', this.serviceLog], ['emulator', this.padLog]]) {
      if (fs.existsSync(file)) text += `--- ${name} (last lines) ---\n${fs.readFileSync(file, 'utf8').slice(-3000)}\n`;
    }
    return text;
  }

  async stopAll() {
    for (const child of [...this.children]) await this.stopChild(child);
    fs.rmSync(this.workDir, { recursive: true, force: true });
  }
}

// Runs main, prints the failure with the rig's logs, stops the rig and exits 0 (passed) or 1.
export async function runTest(rig, main) {
  let status = 0;
  try {
    await main();
  } catch (e) {
    status = 1;
    console.error(`FAIL ${e.stack ?? e}`);
    console.error(rig.logs());
  } finally {
    await rig.stopAll();
  }
  process.exit(status);
}
