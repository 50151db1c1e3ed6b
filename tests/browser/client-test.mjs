// inkwise.js and signature.js under node with a scripted WebSocket: request order, reply
// matching, failures, reconnection; the stroke model. Run: INKWISE_WEB_DIR=web node client-test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const webDir = process.env.INKWISE_WEB_DIR;
const { InkwiseClient, InkwiseError } = await import(pathToFileURL(path.join(webDir, 'inkwise.js')));
const { Signature, pressureWidth } = await import(pathToFileURL(path.join(webDir, 'signature.js')));

// A WebSocket whose other end is the test: sent frames are recorded, open/close/messages are
// driven by hand. Every instance created is kept in FakeSocket.all.
class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    FakeSocket.all.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() { this.closed = true; }
  open() { this.onopen?.(); }
  drop() { this.onclose?.(); }
  reply(obj) { this.onmessage?.({ data: JSON.stringify(obj, null, 3) }); }
  static last() { return FakeSocket.all[FakeSocket.all.length - 1]; }
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function connectedClient(options = {}) {
  FakeSocket.all = [];
  const ink = new InkwiseClient({ WebSocket: FakeSocket, minBackoffMs: 10, maxBackoffMs: 40, ...options });
  FakeSocket.last().open();
  return { ink, socket: FakeSocket.last() };
}

test('requests go out one at a time, each after the previous reply', async () => {
  const { ink, socket } = connectedClient();
  const status = ink.getDeviceStatus();
  const info = ink.getDeviceInfo();
  const capture = ink.startCapture({ mode: 'points' });
  await tick();
  assert.deepEqual(socket.sent, [{ func: 'GetDeviceStatus' }]);
  socket.reply({ func: 'GetDeviceStatus', ret: '0' });
  assert.deepEqual(await status, { attached: true, ret: 0 });
  assert.deepEqual(socket.sent[1], { func: 'GetDeviceInfo' });
  socket.reply({ func: 'GetDeviceInfo', ret: '0', SignWidth: '800', SignHeight: '480', PressureLevel: '2048',
                 DeviceType: '1', serial: 'S1', VendorName: '', ProductName: '' });
  assert.deepEqual(await info, { width: 800, height: 480, pressureLevel: 2048, deviceType: 1, serial: 'S1' });
  assert.deepEqual(socket.sent[2], { func: 'SetCmdToDevice', flag: 1, point_type: 0 });
  socket.reply({ func: 'SetCmdToDevice', ret: '0' });
  await capture;
  ink.close();
});

test('messages of other kinds and the pad\'s rating are not taken as the reply', async () => {
  const { ink, socket } = connectedClient();
  const ratings = [];
  ink.on('evaluation', (e) => ratings.push(e));
  const evaluation = ink.evaluate({ timeout: 10, num: 5 });
  await tick();
  assert.deepEqual(socket.sent, [{ func: 'SetEvaluateCmd', flag: 1, timeout: 10, num: 5 }]);
  socket.reply({ func: 'GetDeviceStatus', ret: '9' });               // another page's reply
  socket.reply({ func: 'SetEvaluateCmd', ret: 0, choice: 2, flag: 1 }); // an earlier prompt's result
  let settled = false;
  evaluation.then(() => { settled = true; }, () => { settled = true; });
  await tick();
  assert.equal(settled, false);
  assert.deepEqual(ratings, [{ ret: 0, choice: 2, flag: 1 }]);
  socket.reply({ func: 'SetEvaluateCmd', ret: 0 });
  assert.equal((await evaluation).ret, 0);
  ink.close();
});

test('a refusal rejects with the service\'s code; status reports a missing pad without failing', async () => {
  const { ink, socket } = connectedClient();
  const cases = [
    { call: () => ink.getDeviceInfo(), reply: { func: 'GetDeviceInfo', ret: '9' }, code: 9 },
    { call: () => ink.startCapture(), reply: { func: 'SetCmdToDevice', ret: '-123' }, code: -123 },
    { call: () => ink.clear(), reply: { func: 'SetCmdToDevice', ret: '-1', msg: 'flag not found' }, code: -1 },
    { call: () => ink.evaluate(), reply: { func: 'SetEvaluateCmd', ret: 13 }, code: 13 },
    { call: () => ink.finish(), reply: { func: 'SetCmdToDevice' }, code: 'refused' },
  ];
  for (const c of cases) {
    const pending = c.call();
    await tick();
    socket.reply(c.reply);
    await assert.rejects(pending, (e) => e instanceof InkwiseError && e.code === c.code && e.func === c.reply.func);
  }
  const status = ink.getDeviceStatus();
  await tick();
  socket.reply({ func: 'GetDeviceStatus', ret: '9' });
  assert.deepEqual(await status, { attached: false, ret: 9 });
  assert.throws(() => ink.startCapture({ mode: 'video' }), TypeError);
  ink.close();
});

test('a lost connection fails the request in flight, keeps the queue, and reconnects with back-off', async () => {
  const { ink, socket } = connectedClient({ requestTimeoutMs: 2000 });
  const states = [];
  ink.on('state', (s) => states.push(s));
  const first = ink.getDeviceInfo();
  const second = ink.getDeviceStatus();
  await tick();
  socket.drop();
  await assert.rejects(first, (e) => e.code === 'disconnected');
  // Three failed attempts: the delays double (within their jitter) up to the maximum.
  for (let i = 0; i < 3; i++) {
    const before = FakeSocket.all.length;
    while (FakeSocket.all.length === before) await sleep(2);
    if (i < 2) FakeSocket.last().drop();
  }
  const delays = states.filter((s) => s.state === 'closed').map((s) => s.retryInMs);
  assert.equal(delays.length, 3);
  assert.ok(delays[0] >= 8 && delays[0] <= 12, `first delay ${delays[0]}`);
  assert.ok(delays[1] >= 16 && delays[1] <= 24, `second delay ${delays[1]}`);
  assert.ok(delays[2] >= 32 && delays[2] <= 48, `third delay ${delays[2]}`);
  const again = FakeSocket.last();
  again.open();
  await tick();
  assert.deepEqual(again.sent, [{ func: 'GetDeviceStatus' }]);
  again.reply({ func: 'GetDeviceStatus', ret: '0' });
  assert.equal((await second).attached, true);
  ink.close();
  assert.ok(again.closed);
});

test('requests fail with a time-out when the service is away or does not answer', async () => {
  FakeSocket.all = [];
  const ink = new InkwiseClient({ WebSocket: FakeSocket, requestTimeoutMs: 30, minBackoffMs: 1000 });
  await assert.rejects(ink.getDeviceStatus(), (e) => e.code === 'timeout');
  FakeSocket.last().open();
  const unanswered = ink.getDeviceInfo();
  const next = ink.getDeviceStatus();
  await assert.rejects(unanswered, (e) => e.code === 'timeout');
  await tick();
  assert.deepEqual(FakeSocket.last().sent.map((m) => m.func), ['GetDeviceInfo', 'GetDeviceStatus']);
  FakeSocket.last().reply({ func: 'GetDeviceStatus', ret: '0' });
  assert.equal((await next).attached, true);
  ink.close();
});

test('touch messages become pen samples and button events; images carry a data URL', () => {
  const { ink, socket } = connectedClient();
  const touches = [];
  const buttons = [];
  const images = [];
  ink.on('touch', (t) => touches.push(t.points));
  ink.on('button', (b) => buttons.push(b.btnId));
  ink.on('image', (i) => images.push(i));
  socket.reply({ func: 'TouchInfo', info: [{ x: '10', y: '20', pressure: '300', btnId: '-1' },
                                           { x: '11', y: '21', pressure: '0', btnId: '-1' }] });
  socket.reply({ func: 'TouchInfo', info: [{ x: '0', y: '0', pressure: '0', btnId: '3' }] });
  socket.reply({ func: 'SignImgInfo', data: 'AAAA' });
  socket.onmessage({ data: 'not json' });
  assert.deepEqual(touches, [[{ x: 10, y: 20, pressure: 300, btnId: -1 }, { x: 11, y: 21, pressure: 0, btnId: -1 }]]);
  assert.deepEqual(buttons, [3]);
  assert.deepEqual(images, [{ data: 'AAAA', src: 'data:image/jpeg;base64,AAAA' }]);
  ink.close();
});

test('strokes end at pressure 0 and draw a continuous chain of curves', () => {
  const sig = new Signature({ width: 100, height: 50, pressureLevel: 1000 });
  const first = sig.add([{ x: 10, y: 10, pressure: 500 }, { x: 20, y: 10, pressure: 600 },
                         { x: 30, y: 20, pressure: 700 }, { x: 30, y: 20, pressure: 800 },
                         { x: 40, y: 20, pressure: 0 }, { x: 70, y: 30, pressure: 200 }, { x: 70, y: 30, pressure: 0 }]);
  assert.equal(sig.strokes.length, 2);
  assert.deepEqual(sig.strokes[0].points.map((p) => [p.x, p.y]), [[10, 10], [20, 10], [30, 20]]);
  assert.deepEqual(first.map((s) => s.kind), ['dot', 'curve', 'curve', 'curve', 'dot']);
  // Each curve starts where the previous one ended, and the last ends at the last sample.
  const curves = first.filter((s) => s.kind === 'curve');
  const xy = (p) => ({ x: p.x, y: p.y });
  for (let i = 1; i < curves.length; i++) assert.deepEqual(xy(curves[i].from), xy(curves[i - 1].to));
  assert.deepEqual(xy(curves[curves.length - 1].to), { x: 30, y: 20 });
  assert.ok(pressureWidth(1000, 1000) > pressureWidth(100, 1000));
  assert.equal(pressureWidth(5000, 1000), pressureWidth(1000, 1000));
  const svg = sig.toSVG();
  assert.match(svg, /viewBox="0 0 100 50"/);
  assert.equal((svg.match(/<path /g) ?? []).length, 3);
  assert.equal((svg.match(/<circle /g) ?? []).length, 2);
  sig.clear();
  assert.ok(sig.isEmpty);
});
