// inkwise.js and signature.js under node with a scripted WebSocket, origin probe and browser
// permission: request ids and the fallback for a service without them, failures, the connection
// states and how a failed handshake is told apart; the stroke model.
// Run: INKWISE_WEB_DIR=web node client-test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const webDir = process.env.INKWISE_WEB_DIR;
const { InkwiseClient, InkwiseError, codeText, describeState } = await import(pathToFileURL(path.join(webDir, 'inkwise.js')));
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
  drop(code = 1006, reason = '') { this.onclose?.({ code, reason }); }
  reply(obj) { this.onmessage?.({ data: JSON.stringify(obj, null, 3) }); }
  // Answers the last request sent as a service with ids does.
  answer(extra = {}) {
    const m = this.sent[this.sent.length - 1];
    this.reply({ func: m.func, id: m.id, ret: '0', ...extra });
  }
  static last() { return FakeSocket.all[FakeSocket.all.length - 1]; }
}

// The browser's permission for this page: state and change events, as navigator.permissions
// answers them. names: the permission names the browser knows (Chromium knows both, Firefox ESR
// only 'loopback-network').
class FakePermissions {
  constructor(state, names = ['local-network-access', 'loopback-network']) {
    this.status = { state, onchange: null };
    this.names = names;
    this.asked = [];
  }
  async query({ name }) {
    this.asked.push(name);
    if (!this.names.includes(name)) throw new TypeError(`unknown permission ${name}`);
    return this.status;
  }
  set(state) { this.status.state = state; this.status.onchange?.(); }
}

// fetch of the origin probe: body (an object), a status number, or null for a network error.
const probeFetch = (answer, seen = []) => async (url) => {
  seen.push(url);
  if (answer === null) throw new TypeError('Failed to fetch');
  if (typeof answer === 'number') return { ok: false, status: answer, json: async () => ({}) };
  return { ok: true, status: 200, json: async () => answer };
};

const tick = () => new Promise((r) => setTimeout(r, 0));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 2000) {
  const deadline = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(2);
  }
}
const funcs = (socket) => socket.sent.map((m) => m.func);
const withoutIds = (socket) => socket.sent.map(({ id, ...rest }) => rest);

function client(options = {}) {
  FakeSocket.all = [];
  return new InkwiseClient({ WebSocket: FakeSocket, minBackoffMs: 10, maxBackoffMs: 40,
                             fetch: probeFetch(null), permissions: null, pageUrl: 'http://127.0.0.1:12351/', ...options });
}
function connectedClient(options = {}) {
  const ink = client(options);
  FakeSocket.last().open();
  return { ink, socket: FakeSocket.last() };
}

test('with a service that repeats ids: replies match by id, several requests on the wire, late replies dropped', async () => {
  const { ink, socket } = connectedClient({ requestTimeoutMs: 50 });
  const first = ink.getDeviceStatus();
  const queued = Array.from({ length: 12 }, () => ink.getDeviceStatus());
  await tick();
  // Until the service has shown that it repeats ids, one request at a time.
  assert.equal(socket.sent.length, 1);
  assert.equal(typeof socket.sent[0].id, 'number');
  socket.answer();
  assert.deepEqual(await first, { attached: true, ret: 0 });
  await tick();
  assert.equal(socket.sent.length, 1 + 8, 'eight requests on the wire once ids come back');
  const ids = socket.sent.map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
  // Replies out of order, a foreign id and a reply without id of another kind go nowhere wrong.
  socket.reply({ func: 'GetDeviceStatus', id: 999999, ret: '9' });
  socket.reply({ func: 'GetDeviceInfo', ret: '9' });
  for (const m of socket.sent.slice(1).reverse()) socket.reply({ func: m.func, id: m.id, ret: String(m.id) });
  await tick();
  for (const m of socket.sent.slice(9)) socket.reply({ func: m.func, id: m.id, ret: String(m.id) });
  const results = await Promise.all(queued);
  assert.deepEqual(results.map((r) => r.ret), socket.sent.slice(1).map((m) => m.id));
  // A reply that comes after its request timed out is not taken by the next one.
  const late = ink.getDeviceInfo();
  await assert.rejects(late, (e) => e.code === 'timeout');
  const next = ink.getDeviceInfo();
  await tick();
  const lateId = socket.sent[socket.sent.length - 2].id;
  socket.reply({ func: 'GetDeviceInfo', id: lateId, ret: '9' });
  socket.answer({ SignWidth: '640', SignHeight: '400', PressureLevel: '1024', DeviceType: '2', serial: 'S2' });
  assert.equal((await next).width, 640);
  ink.close();
});

test('without ids in the replies: one request at a time, the next reply of the same kind is taken', async () => {
  const { ink, socket } = connectedClient();
  const ratings = [];
  ink.on('evaluation', (e) => ratings.push(e));
  const status = ink.getDeviceStatus();
  const info = ink.getDeviceInfo();
  const evaluation = ink.evaluate({ timeout: 10, num: 5 });
  await tick();
  assert.deepEqual(withoutIds(socket), [{ func: 'GetDeviceStatus' }]);
  socket.reply({ func: 'GetDeviceStatus', ret: '0' });
  assert.deepEqual(await status, { attached: true, ret: 0 });
  assert.deepEqual(withoutIds(socket)[1], { func: 'GetDeviceInfo' });
  socket.reply({ func: 'GetDeviceInfo', ret: '0', SignWidth: '800', SignHeight: '480', PressureLevel: '2048',
                 DeviceType: '1', serial: 'S1', VendorName: '', ProductName: '' });
  assert.deepEqual(await info, { width: 800, height: 480, pressureLevel: 2048, deviceType: 1, serial: 'S1' });
  await tick();
  assert.deepEqual(withoutIds(socket)[2], { func: 'SetEvaluateCmd', flag: 1, timeout: 10, num: 5 });
  socket.reply({ func: 'GetDeviceStatus', ret: '9' });                  // not of this kind
  socket.reply({ func: 'SetEvaluateCmd', ret: 0, choice: 2, flag: 1 }); // an earlier prompt's result
  let settled = false;
  evaluation.then(() => { settled = true; }, () => { settled = true; });
  await tick();
  assert.equal(settled, false);
  assert.deepEqual(ratings, [{ ret: 0, choice: 2, flag: 1 }]);
  socket.reply({ func: 'SetEvaluateCmd', ret: 0 });
  assert.equal((await evaluation).ret, 0);
  assert.equal(socket.sent.length, 3);
  ink.close();
});

test('failures reject with the service\'s code or invalid-argument; nothing is sent for bad arguments', async () => {
  const { ink, socket } = connectedClient();
  const cases = [
    { call: () => ink.getDeviceInfo(), reply: { func: 'GetDeviceInfo', ret: '9' }, code: 9 },
    { call: () => ink.startCapture(), reply: { func: 'SetCmdToDevice', ret: '-123' }, code: -123 },
    { call: () => ink.startCapture({ mode: 'points' }), reply: { func: 'SetCmdToDevice', ret: '11', msg: 'busy: another page holds the capture' }, code: 11 },
    { call: () => ink.clear(), reply: { func: 'SetCmdToDevice', ret: '-1', msg: 'flag not found' }, code: -1 },
    { call: () => ink.getDeviceInfo(), reply: { func: 'GetDeviceInfo', ret: '-7', msg: 'too many requests waiting' }, code: -7 },
    { call: () => ink.getDeviceStatus(), reply: { func: 'GetDeviceStatus', ret: '-7', msg: 'too many requests waiting' }, code: -7 },
    { call: () => ink.evaluate(), reply: { func: 'SetEvaluateCmd', ret: 13 }, code: 13 },
    { call: () => ink.finish(), reply: { func: 'SetCmdToDevice' }, code: 'refused' },
    { call: () => ink.getSignatureData(), reply: { func: 'GetSignatureData', ret: '-30', msg: 'no signature captured yet' }, code: -30 },
    { call: () => ink.showPadPicture({ data: 'AAAA' }), reply: { func: 'ShowPadPicture', ret: '11', msg: 'busy: another page holds the capture' }, code: 11 },
  ];
  for (const c of cases) {
    const pending = c.call();
    await tick();
    socket.reply({ ...c.reply, id: socket.sent[socket.sent.length - 1].id });
    await assert.rejects(pending, (e) => e instanceof InkwiseError && e.code === c.code && e.func === c.reply.func &&
      (!c.reply.msg || e.message.includes(c.reply.msg)));
  }
  const status = ink.getDeviceStatus();
  await tick();
  socket.answer({ ret: '9' });
  assert.deepEqual(await status, { attached: false, ret: 9 });
  // The evidence requests as sent, and their replies as the page gets them.
  const record = ink.getSignatureData({ format: 'inkml', docHash: { alg: 'sha-256', value: 'ab' }, recipientCert: 'PEM' });
  await tick();
  assert.deepEqual(withoutIds(socket).at(-1),
    { func: 'GetSignatureData', format: 'inkml', docHash: { alg: 'sha-256', value: 'ab' }, recipientCert: 'PEM' });
  socket.answer({ format: 'inkml', encrypted: true, data: 'MIAG' });
  assert.deepEqual(await record, { format: 'inkml', encrypted: true, data: 'MIAG' });
  const capture = ink.startCapture({ mode: 'points', docHash: { alg: 'sha-256', value: 'ab' } });
  await tick();
  assert.deepEqual(withoutIds(socket).at(-1), { func: 'SetCmdToDevice', flag: 1, point_type: 0, batch: 1, docHash: { alg: 'sha-256', value: 'ab' } });
  socket.answer();
  await capture;
  const picture = ink.showPadPicture({ data: 'iVBO' });
  await tick();
  assert.deepEqual(withoutIds(socket).at(-1), { func: 'ShowPadPicture', data: 'iVBO' });
  socket.answer({ sha256: 'cd' });
  assert.deepEqual(await picture, { sha256: 'cd' });

  const sentBefore = socket.sent.length;
  const bad = [
    () => ink.startCapture({ mode: 'video' }), () => ink.startCapture('image'), () => ink.startCapture(null),
    () => ink.startCapture({ mode: 'points', batch: 0 }), () => ink.startCapture({ mode: 'points', batch: 12 }),
    () => ink.startCapture({ mode: 'points', batch: '1' }), () => ink.startCapture({ mode: 'image', frameMs: 15 }),
    () => ink.startCapture({ mode: 'image', frameMs: 1001 }), () => ink.startCapture({ mode: 'image', frameMs: 33.3 }),
    () => ink.startCapture({ mode: 'image', batch: 1 }), () => ink.startCapture({ mode: 'points', frameMs: 40 }),
    () => ink.startCapture({ docHash: 'ab12' }),
    () => ink.finish({ keep: 'yes' }), () => ink.evaluate({ timeout: 0 }), () => ink.evaluate({ timeout: 301 }),
    () => ink.evaluate({ timeout: 2.5 }), () => ink.evaluate({ num: '5' }), () => ink.evaluate({ flag: null }),
    () => ink.getSignatureData({ format: 'pdf' }), () => ink.getSignatureData({ docHash: 'ab12' }),
    () => ink.getSignatureData({ recipientCert: 5 }), () => ink.getSignatureData(null),
    () => ink.showPadPicture(), () => ink.showPadPicture({ data: new Uint8Array(4) }), () => ink.showPadPicture({ data: '' }),
  ];
  for (const call of bad) {
    let result;
    assert.doesNotThrow(() => { result = call(); });
    await assert.rejects(result, (e) => e instanceof InkwiseError && e.code === 'invalid-argument');
  }
  assert.equal(socket.sent.length, sentBefore);
  ink.close();
  // Every code the client itself gives has a text of its own.
  for (const code of ['invalid-argument', 'not-connected', 'timeout', 'disconnected', 'closed', 'blocked', 'refused', 'too-large', 11, -7, -30, -31, -32, -33]) {
    assert.notEqual(codeText(code), String(code), `no text for ${code}`);
  }
});

test('startCapture asks for live delivery: points sample by sample unless told, pictures per frameMs only when asked', async () => {
  const { ink, socket } = connectedClient();
  const cases = [
    [{}, { func: 'SetCmdToDevice', flag: 1, point_type: 1 }],
    [{ mode: 'image' }, { func: 'SetCmdToDevice', flag: 1, point_type: 1 }],
    [{ mode: 'image', frameMs: 16 }, { func: 'SetCmdToDevice', flag: 1, point_type: 1, frameMs: 16 }],
    [{ mode: 'image', frameMs: 1000 }, { func: 'SetCmdToDevice', flag: 1, point_type: 1, frameMs: 1000 }],
    [{ mode: 'points' }, { func: 'SetCmdToDevice', flag: 1, point_type: 0, batch: 1 }],
    [{ mode: 'points', batch: 11 }, { func: 'SetCmdToDevice', flag: 1, point_type: 0, batch: 11 }],
  ];
  for (const [options, sent] of cases) {
    const started = ink.startCapture(options);
    await tick();
    assert.deepEqual(withoutIds(socket).at(-1), sent, JSON.stringify(options));
    socket.answer();
    assert.equal((await started).ret, 0);
  }
  ink.close();
});

test('a lost connection fails the requests on the wire, keeps the queue, and reconnects with back-off', async () => {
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
    await until('a new attempt', () => FakeSocket.all.length > before);
    if (i < 2) FakeSocket.last().drop();
  }
  const closed = states.filter((s) => s.state === 'closed');
  const delays = closed.map((s) => s.retryInMs);
  assert.equal(delays.length, 3);
  assert.ok(delays[0] >= 8 && delays[0] <= 12, `first delay ${delays[0]}`);
  assert.ok(delays[1] >= 16 && delays[1] <= 24, `second delay ${delays[1]}`);
  assert.ok(delays[2] >= 32 && delays[2] <= 48, `third delay ${delays[2]}`);
  assert.equal(closed[0].sentence, describeState('closed').sentence);
  assert.ok(closed[0].remedy.length > 0);
  // What a signer reads names no script, emulator or command; those are the developer detail.
  for (const state of ['idle', 'connecting', 'awaiting-browser', 'open', 'closed', 'blocked', 'refused', 'awaiting-consent']) {
    const { sentence, remedy, developer } = describeState(state);
    assert.doesNotMatch(`${sentence} ${remedy}`, /scripts\/|emulator|inkwise-cli|kdinkoraserver|systemctl/, state);
    assert.equal(typeof developer, 'string', state);
  }
  assert.match(describeState('closed').developer, /scripts\/run/);
  const again = FakeSocket.last();
  again.open();
  await tick();
  assert.deepEqual(withoutIds(again), [{ func: 'GetDeviceStatus' }]);
  again.answer();
  assert.equal((await second).attached, true);
  ink.close();
  assert.ok(again.closed);
  assert.equal(ink.state, 'idle');
});

test('requests fail with a time-out when the service is away or does not answer', async () => {
  const ink = client({ requestTimeoutMs: 30, minBackoffMs: 1000 });
  await assert.rejects(ink.getDeviceStatus(), (e) => e.code === 'timeout');
  FakeSocket.last().open();
  const unanswered = ink.getDeviceInfo();
  const next = ink.getDeviceStatus();
  await assert.rejects(unanswered, (e) => e.code === 'timeout');
  await tick();
  assert.deepEqual(funcs(FakeSocket.last()), ['GetDeviceInfo', 'GetDeviceStatus']);
  FakeSocket.last().reply({ func: 'GetDeviceStatus', ret: '0' });
  assert.equal((await next).attached, true);
  ink.close();
});

test('a failed handshake is told apart by the origin probe and the browser\'s permission', async () => {
  const shop = 'https://shop.example/checkout';
  const cases = [
    // what answered                                               page      -> state      retried
    { probe: null, permission: 'denied', page: shop,                          state: 'blocked', retry: false },
    // Chromium's own question waits: a state of its own, no retries, requests wait for the answer.
    { probe: null, permission: 'prompt', page: shop,                          state: 'awaiting-browser', retry: false },
    { probe: null, permission: 'prompt', firefox: true, page: shop,           state: 'closed', retry: true },
    { probe: null, permission: 'denied', firefox: true, page: shop,           state: 'blocked', retry: false },
    { probe: null, permission: 'granted', page: shop,                         state: 'closed', retry: true },
    { probe: null, permission: null, page: shop,                              state: 'closed', retry: true },
    { probe: null, permission: 'denied', page: 'http://localhost:8080/',      state: 'closed', retry: true },
    { probe: { origin: 'https://shop.example', state: 'refused' }, permission: 'granted', page: shop, state: 'refused', retry: false },
    { probe: { origin: 'https://shop.example', state: 'allowed' }, permission: 'granted', page: shop, state: 'closed', retry: true },
    { probe: 404, permission: null, page: shop,                               state: 'closed', retry: true },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c);
    const probes = [];
    const permissions = c.permission ? new FakePermissions(c.permission, c.firefox ? ['loopback-network'] : undefined) : null;
    const ink = client({ fetch: probeFetch(c.probe, probes), permissions, pageUrl: c.page, minBackoffMs: 5 });
    const waiting = ink.getDeviceStatus();
    waiting.catch(() => {});
    FakeSocket.last().drop();
    await until(`state ${c.state} for ${label}`, () => ink.state === c.state);
    assert.deepEqual(probes, ['http://127.0.0.1:12351/inkwise/origin'], label);
    await sleep(40);
    assert.equal(FakeSocket.all.length > 1, c.retry, `${label}: retried ${FakeSocket.all.length - 1} times`);
    if (c.state === 'awaiting-browser') {
      assert.match(ink.stateInfo.remedy, /apps on this device/, label);
      let settled = false;
      waiting.then(() => { settled = true; }, () => { settled = true; });
      await sleep(40);
      assert.equal(settled, false, `${label}: a request ended while the browser asks`);
    } else if (!c.retry) {
      await assert.rejects(waiting, (e) => e.code === c.state && e.reported === true, label);
      await assert.rejects(ink.getDeviceInfo(), (e) => e.code === c.state, label);
    }
    if (c.state === 'refused') assert.equal(ink.stateInfo.origin, 'https://shop.example');
    ink.close();
  }
});

test('blocked, then the permission granted: connects by itself; connect() leaves refused', async () => {
  const permissions = new FakePermissions('denied');
  const ink = client({ permissions, pageUrl: 'https://shop.example/' });
  FakeSocket.last().drop();
  await until('blocked', () => ink.state === 'blocked');
  assert.deepEqual(permissions.asked, ['local-network-access']);
  permissions.set('prompt');
  await sleep(20);
  assert.equal(FakeSocket.all.length, 1, 'no attempt before the grant');
  permissions.set('granted');
  assert.equal(FakeSocket.all.length, 2);
  FakeSocket.last().open();
  assert.equal(ink.state, 'open');
  ink.close();

  const refusing = client({ fetch: probeFetch({ origin: 'https://shop.example', state: 'refused' }) });
  FakeSocket.last().drop();
  await until('refused', () => refusing.state === 'refused');
  refusing.connect();
  assert.equal(refusing.state, 'connecting');
  FakeSocket.last().open();
  assert.equal(refusing.state, 'open');
  refusing.close();
});

test('the browser asks: awaiting-browser while it holds the handshake, requests wait, a grant lets it through', async () => {
  const permissions = new FakePermissions('prompt');
  const ink = client({ permissions, pageUrl: 'https://shop.example/', requestTimeoutMs: 30 });
  const seen = [];
  ink.on('state', ({ state }) => seen.push(state));
  await until('awaiting-browser', () => ink.state === 'awaiting-browser');
  const waiting = ink.getDeviceStatus();
  await sleep(60);  // twice the request's time-out: its clock does not run while the browser asks
  permissions.set('granted');
  assert.equal(FakeSocket.all.length, 1, 'the held handshake goes on; no second attempt');
  FakeSocket.last().open();
  await tick();
  FakeSocket.last().answer();
  assert.equal((await waiting).attached, true);
  assert.deepEqual(seen, ['awaiting-browser', 'open']);  // 'connecting' came before the listener
  ink.close();

  // The person says no in the browser's question: blocked, the waiting request fails once.
  const denying = new FakePermissions('prompt');
  const refused = client({ permissions: denying, pageUrl: 'https://shop.example/' });
  FakeSocket.last().drop();
  await until('awaiting-browser', () => refused.state === 'awaiting-browser');
  const failing = refused.getDeviceStatus();
  denying.set('denied');
  await assert.rejects(failing, (e) => e.code === 'blocked' && e.reported);
  assert.equal(refused.state, 'blocked');
  refused.close();
});

test('remedies name what is on screen: the tray icon by its tooltip, the page\'s own control only when named', () => {
  const denied = describeState('refused', { reason: 'denied by the user' });
  assert.match(denied.remedy, /"5-inch Signature Screen Service" icon/);
  assert.match(denied.remedy, /reload this page/);
  const named = describeState('refused', { reason: 'denied by the user' }, { retryLabel: 'Sign again' });
  assert.match(named.remedy, /press "Sign again"/);
  const closed = describeState('refused', { reason: 'not now, said the user' });
  assert.doesNotMatch(closed.sentence, /[Nn]obody answered/);
  for (const reason of ['denied by the user', 'not now, said the user', 'no answer from the user',
    'too many questions from this site', 'turned away by the user, not asked again for a while']) {
    const { sentence, remedy } = describeState('refused', { reason });
    assert.notEqual(sentence, describeState('refused').sentence, reason);
    assert.doesNotMatch(remedy, /Try again"|Inkwise icon/, reason);
  }
  assert.match(describeState('blocked').remedy, /apps on this device/);
  assert.match(describeState('awaiting-consent').remedy, /Inkwise: signature pad access/);
});

test('consent: requests wait without a clock while the person decides; a denial refuses and ends retries', async () => {
  const { ink, socket } = connectedClient({ requestTimeoutMs: 30 });
  const states = [];
  ink.on('state', (s) => states.push(s.state));
  const early = ink.getDeviceStatus();        // on the wire before the service says it asks
  await tick();
  socket.reply({ func: 'Consent', state: 'pending', origin: 'https://shop.example' });
  assert.equal(ink.state, 'awaiting-consent');
  assert.equal(ink.stateInfo.origin, 'https://shop.example');
  const later = ink.getDeviceInfo();
  await sleep(80);                              // well past the requests' time-out
  assert.deepEqual(funcs(socket), ['GetDeviceStatus']);
  socket.reply({ func: 'Consent', state: 'granted', origin: 'https://shop.example' });
  socket.answer();
  assert.equal((await early).attached, true);
  await tick();
  socket.answer({ SignWidth: '800', SignHeight: '480', PressureLevel: '2048', DeviceType: '1', serial: 'S' });
  assert.equal((await later).serial, 'S');
  assert.deepEqual(states, ['awaiting-consent', 'open']);
  ink.close();

  for (const reason of ['denied by the user', 'no answer from the user']) {
    const { ink: page, socket: s } = connectedClient();
    s.reply({ func: 'Consent', state: 'pending', origin: 'https://shop.example' });
    const waiting = page.getDeviceStatus();
    s.drop(1008, reason);
    await assert.rejects(waiting, (e) => e.code === 'refused');
    assert.equal(page.state, 'refused');
    assert.equal(page.stateInfo.reason, reason);
    // The signer's own answer: the remedy says how to undo it (the tray) or to answer; the
    // developer's commands stay in the developer detail.
    assert.match(page.stateInfo.remedy, reason === 'denied by the user' ? /Remembered sites/ : /answer/);
    assert.doesNotMatch(page.stateInfo.remedy, /inkwise-cli|scripts\//);
    await sleep(30);
    assert.equal(FakeSocket.all.length, 1, 'no reconnection after a refusal');
    page.close();
  }
});

test('on-demand: nothing connects before connect(); requests before it reject', async () => {
  const ink = client({ connect: 'on-demand' });
  assert.equal(FakeSocket.all.length, 0);
  assert.equal(ink.state, 'idle');
  await assert.rejects(ink.getDeviceStatus(), (e) => e.code === 'not-connected');
  ink.connect();
  assert.equal(ink.state, 'connecting');
  FakeSocket.last().open();
  const status = ink.getDeviceStatus();
  await tick();
  FakeSocket.last().answer();
  assert.equal((await status).attached, true);
  ink.close();
  assert.throws(() => new InkwiseClient({ WebSocket: FakeSocket, connect: 'later' }), TypeError);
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

test('limits: a request over 16 MiB is refused unsent; a 1009 close fails the requests on the wire with its reason', async () => {
  const { InkwiseClient: Client, MAX_MESSAGE_BYTES } = await import(pathToFileURL(path.join(webDir, 'inkwise.js')));
  assert.equal(MAX_MESSAGE_BYTES, 16 * 1024 * 1024);
  FakeSocket.all = [];
  const ink = new Client({ WebSocket: FakeSocket, minBackoffMs: 10, maxBackoffMs: 40, fetch: probeFetch(null),
                           permissions: null, pageUrl: 'http://127.0.0.1:12351/' });
  const socket = FakeSocket.last();
  socket.open();
  // The envelope around the picture is a few dozen bytes; non-ASCII text counts in UTF-8 bytes.
  for (const data of ['A'.repeat(MAX_MESSAGE_BYTES), '\u00e9'.repeat(MAX_MESSAGE_BYTES / 2)]) {
    await assert.rejects(ink.showPadPicture({ data }), (e) => e instanceof InkwiseError && e.code === 'too-large' &&
      e.message.includes(`at most ${MAX_MESSAGE_BYTES}`));
  }
  assert.equal(socket.sent.length, 0, 'nothing sent');
  const fits = ink.showPadPicture({ data: 'A'.repeat(MAX_MESSAGE_BYTES - 100) });
  await tick();
  assert.equal(socket.sent.length, 1, 'a request within the limit goes out');
  socket.drop(1009, 'message of 16777300 bytes is over the limit of 16777216');
  await assert.rejects(fits, (e) => e instanceof InkwiseError && e.code === 'too-large' &&
    e.message === 'ShowPadPicture: the service closed the connection: message of 16777300 bytes is over the limit of 16777216');
  await until('a new connection', () => FakeSocket.all.length === 2);
  ink.close();
});
