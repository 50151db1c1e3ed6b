// inkwise.js: the page side of the Inkwise signing service, as a dependency-free ES module.
//
//   import { InkwiseClient } from './inkwise.js';
//   const ink = new InkwiseClient();          // connects to ws://127.0.0.1:12351, reconnects
//   ink.on('image', ({ src }) => { img.src = src; });
//   const info = await ink.getDeviceInfo();   // { width, height, pressureLevel, ... }
//   await ink.startCapture({ mode: 'image' });
//
// The service's protocol carries no request ids and sends every reply to every connected page.
// This client therefore sends one request at a time and takes the next message whose "func"
// equals that request's as its reply. Two limits follow and cannot be lifted on this side:
// with two pages connected at once, a page may take the reply to the other page's request of the
// same kind as its own (both then see the same answer); and a reply that arrives after its
// request timed out is taken by the next request of the same kind.

const DEFAULT_URL = 'ws://127.0.0.1:12351';

// Texts of the library's result codes (as the service passes them on in "ret").
const CODE_TEXTS = {
  0: 'no error', 9: 'failed to open device!', 10: 'USB connection is interrupted!',
  11: 'Operation is in progress!', 12: 'Invalid paramter!', 13: 'Timeout!',
  14: 'file not found or opened failed!', 15: 'Fail to receive data!', 16: 'Operation is in process!',
  17: 'System call is failure!', 18: 'Response code is wrong!', 19: 'Cancel current operation!',
  20: 'App save file failed!', 21: 'Clear main screen!', 22: 'Security not found!',
  23: 'Failed to malloc memory!', 24: 'Failed to uncompress file!', 25: 'Failed to compress file to zip!',
  26: 'received wrong msg from devices!', 27: 'memory is too small!', 28: 'operation was canceled!',
};

// Codes a page is likely to meet, with what they mean for the person in front of it.
const CODE_HINTS = {
  9: 'No signature pad is connected.',
  13: 'The signature pad did not answer in time.',
  19: 'The request was cancelled.',
  [-1]: 'The request was refused by the service.',
  [-123]: 'The pad has not been identified yet (read the device information first) or is not a supported model.',
};

/** Text of a result code of the signing service. */
export function codeText(code) {
  if (code in CODE_HINTS) return CODE_HINTS[code];
  if (code in CODE_TEXTS) return CODE_TEXTS[code];
  return `unknow errors code ${code}`;
}

/** A request that failed: code is the service's "ret" (a number), or one of the strings
 *  'timeout', 'disconnected', 'closed' for failures on this side. */
export class InkwiseError extends Error {
  constructor(func, code, message) {
    super(message ?? (typeof code === 'number' ? `${func}: ${codeText(code)} (${code})` : `${func}: ${code}`));
    this.name = 'InkwiseError';
    this.func = func;
    this.code = code;
  }
}

// On-screen buttons of the pad, as "btnId" reports them.
export const Buttons = Object.freeze({ CLEAR: 2, CONFIRM: 3, CANCEL: 4 });

export class InkwiseClient {
  /**
   * options.url              service address (default ws://127.0.0.1:12351)
   * options.requestTimeoutMs time a request may take, from the moment it is sent (default 8000)
   * options.minBackoffMs, options.maxBackoffMs  reconnect delays, doubling from min to max
   * options.autoConnect      connect at once (default true); otherwise call connect()
   * options.WebSocket        a WebSocket class (default: the browser's)
   */
  constructor(options = {}) {
    this.url = options.url ?? DEFAULT_URL;
    this.requestTimeoutMs = options.requestTimeoutMs ?? 8000;
    this.minBackoffMs = options.minBackoffMs ?? 250;
    this.maxBackoffMs = options.maxBackoffMs ?? 5000;
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this._listeners = new Map();
    this._socket = null;
    this._state = 'closed';
    this._wanted = false;          // connect() called and close() not since
    this._backoffMs = this.minBackoffMs;
    this._retryTimer = null;
    this._queue = [];              // requests not yet sent, oldest first
    this._inFlight = null;         // the request waiting for its reply
    if (options.autoConnect ?? true) this.connect();
  }

  /** 'connecting', 'open' or 'closed'. */
  get state() { return this._state; }

  /** Subscribes fn to an event; returns a function that unsubscribes it.
   *  'state'      { state, retryInMs }       connection state changed (retryInMs when closed)
   *  'touch'      { points: [{x, y, pressure, btnId}] }   raw pen samples ("TouchInfo")
   *  'button'     { btnId }                  an on-screen button of the pad was pressed
   *  'image'      { data, src }              the signature as Base64 JPEG ("SignImgInfo")
   *  'evaluation' { ret, choice, flag }      the rating chosen on the pad ("SetEvaluateCmd")
   *  'message'    the parsed object          every message from the service */
  on(type, fn) {
    if (!this._listeners.has(type)) this._listeners.set(type, new Set());
    this._listeners.get(type).add(fn);
    return () => this.off(type, fn);
  }

  off(type, fn) { this._listeners.get(type)?.delete(fn); }

  /** Starts connecting (and reconnecting whenever the connection is lost). */
  connect() {
    this._wanted = true;
    if (!this._socket && !this._retryTimer) this._open();
  }

  /** Connects now instead of waiting for the next retry. */
  retryNow() {
    if (!this._wanted || this._socket) return;
    clearTimeout(this._retryTimer);
    this._open();
  }

  /** Closes the connection for good; waiting requests fail with code 'closed'. */
  close() {
    this._wanted = false;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    const socket = this._socket;
    this._socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
      socket.close();
    }
    this._failAll('closed');
    this._setState('closed', {});
  }

  /** { attached, ret }: whether the pad answers. */
  async getDeviceStatus() {
    const reply = await this._request({ func: 'GetDeviceStatus' }, { acceptFailure: true });
    const ret = Number(reply.ret);
    return { attached: ret === 0, ret };
  }

  /** { width, height, pressureLevel, deviceType, serial }: the pad's signing area and pen. */
  async getDeviceInfo() {
    const r = await this._request({ func: 'GetDeviceInfo' });
    return {
      width: Number(r.SignWidth), height: Number(r.SignHeight),
      pressureLevel: Number(r.PressureLevel), deviceType: Number(r.DeviceType),
      serial: r.serial ?? '',
    };
  }

  /** Starts capture. mode 'image': 'image' events with the whole signature as a JPEG after each
   *  stroke; mode 'points': 'touch' events with the raw samples in small batches. */
  startCapture({ mode = 'image' } = {}) {
    if (mode !== 'image' && mode !== 'points') throw new TypeError(`unknown capture mode ${mode}`);
    return this._request({ func: 'SetCmdToDevice', flag: 1, point_type: mode === 'image' ? 1 : 0 });
  }

  /** Clears the signature on the pad and in the service's image; capture goes on. */
  clear() { return this._request({ func: 'SetCmdToDevice', flag: Buttons.CLEAR }); }

  /** Ends capture. keep false also drops the service's image. */
  finish({ keep = true } = {}) {
    return this._request({ func: 'SetCmdToDevice', flag: keep ? Buttons.CONFIRM : Buttons.CANCEL });
  }

  /** Shows a rating prompt of num choices on the pad for timeout seconds (num 3 or less: 5).
   *  Resolves when the pad shows it; the choice arrives later as an 'evaluation' event. */
  evaluate({ timeout = 30, num = 5, flag = 1 } = {}) {
    return this._request({ func: 'SetEvaluateCmd', flag, timeout, num },
      { timeoutMs: Math.max(this.requestTimeoutMs, (timeout + 5) * 1000) });
  }

  /** The full pen record of the last confirmed capture (until the next capture starts).
   *  format 'json' or 'inkml'; docHash { alg: 'sha-256', value: '<hex>' } binds it to the document
   *  being signed; recipientCert (PEM text) encrypts it to that certificate as a CMS message.
   *  Resolves with { format, encrypted, data } (data: the bytes as Base64 text). Rejects with
   *  code -30 (nothing captured), -31 (capture still running), -32 (discarded) or -1 (bad input). */
  getSignatureData({ format = 'json', docHash, recipientCert } = {}) {
    const message = { func: 'GetSignatureData', format };
    if (docHash) message.docHash = { alg: docHash.alg, value: docHash.value };
    if (recipientCert) message.recipientCert = recipientCert;
    return this._request(message, { timeoutMs: Math.max(this.requestTimeoutMs, 30000) })
      .then((r) => ({ format: r.format, encrypted: r.encrypted === true, data: String(r.data ?? '') }));
  }

  /** Shows a picture on the pad's screen: data is Base64 text of a PNG or JPEG file of the pad's
   *  size (getDeviceInfo's width x height). Resolves with { sha256 }, the digest the signature
   *  record notes. */
  showPadPicture({ data }) {
    return this._request({ func: 'ShowPadPicture', data }).then((r) => ({ sha256: r.sha256 }));
  }

  // --- connection -------------------------------------------------------------------------

  _open() {
    this._retryTimer = null;
    let socket;
    try {
      socket = new this._WebSocket(this.url);
    } catch (e) {
      this._scheduleRetry();
      return;
    }
    this._socket = socket;
    this._setState('connecting', {});
    socket.onopen = () => {
      this._backoffMs = this.minBackoffMs;
      this._setState('open', {});
      this._pump();
    };
    socket.onmessage = (event) => this._onMessage(event.data);
    socket.onerror = () => {};  // onclose follows and says all there is to say
    socket.onclose = () => {
      if (this._socket !== socket) return;
      this._socket = null;
      // The reply to a sent request can no longer come; requests not yet sent wait for the
      // next connection (within their own time-outs).
      if (this._inFlight) this._settle(this._inFlight, new InkwiseError(this._inFlight.message.func, 'disconnected'));
      this._scheduleRetry();
    };
  }

  _scheduleRetry() {
    if (!this._wanted) return;
    const jitter = 0.8 + Math.random() * 0.4;
    const delay = Math.round(this._backoffMs * jitter);
    this._backoffMs = Math.min(this._backoffMs * 2, this.maxBackoffMs);
    this._retryTimer = setTimeout(() => this._open(), delay);
    this._setState('closed', { retryInMs: delay });
  }

  _setState(state, extra) {
    const changed = state !== this._state;
    this._state = state;
    if (changed || extra.retryInMs !== undefined) this._emit('state', { state, ...extra });
  }

  // --- requests ---------------------------------------------------------------------------

  _request(message, { timeoutMs = this.requestTimeoutMs, acceptFailure = false } = {}) {
    return new Promise((resolve, reject) => {
      const request = { message, resolve, reject, acceptFailure, timeoutMs, timer: null };
      // Waiting for a connection counts against the time-out, so a page never hangs on a
      // service that is not running.
      request.timer = setTimeout(() => this._settle(request, new InkwiseError(message.func, 'timeout')), timeoutMs);
      this._queue.push(request);
      this._pump();
    });
  }

  _pump() {
    if (this._inFlight || this._state !== 'open' || !this._socket) return;
    const request = this._queue.shift();
    if (!request) return;
    this._inFlight = request;
    // The service's time for this request starts now.
    clearTimeout(request.timer);
    request.timer = setTimeout(() => this._settle(request, new InkwiseError(request.message.func, 'timeout')),
      request.timeoutMs);
    try {
      this._socket.send(JSON.stringify(request.message));
    } catch (e) {
      this._settle(request, new InkwiseError(request.message.func, 'disconnected'));
    }
  }

  // Ends a request with a reply object or an error, wherever it waits, and sends the next one.
  _settle(request, outcome) {
    clearTimeout(request.timer);
    if (this._inFlight === request) this._inFlight = null;
    else {
      const at = this._queue.indexOf(request);
      if (at < 0) return;  // settled already
      this._queue.splice(at, 1);
    }
    if (outcome instanceof Error) request.reject(outcome);
    else request.resolve(outcome);
    this._pump();
  }

  _failAll(code) {
    const all = [...(this._inFlight ? [this._inFlight] : []), ...this._queue];
    for (const request of all) this._settle(request, new InkwiseError(request.message.func, code));
  }

  _onMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;  // the service sends JSON only; anything else is not for us
    }
    if (message === null || typeof message !== 'object') return;
    this._emit('message', message);
    switch (message.func) {
      case 'TouchInfo': return this._onTouchInfo(message);
      case 'SignImgInfo': {
        const data = String(message.data ?? '');
        return this._emit('image', { data, src: data ? `data:image/jpeg;base64,${data}` : '' });
      }
      case 'SetEvaluateCmd':
        // The pad's choice carries "choice"; the reply to the request does not.
        if ('choice' in message) {
          return this._emit('evaluation', {
            ret: Number(message.ret), choice: Number(message.choice), flag: Number(message.flag),
          });
        }
        break;
      default:
        break;
    }
    this._onReply(message);
  }

  _onTouchInfo(message) {
    const points = [];
    for (const p of Array.isArray(message.info) ? message.info : []) {
      const point = { x: Number(p.x), y: Number(p.y), pressure: Number(p.pressure), btnId: Number(p.btnId) };
      if (point.btnId !== -1) this._emit('button', { btnId: point.btnId });
      else points.push(point);
    }
    if (points.length) this._emit('touch', { points });
  }

  _onReply(message) {
    const request = this._inFlight;
    if (!request || message.func !== request.message.func) return;  // another page's reply
    const ret = Number(message.ret);
    if (message.ret === undefined || (ret !== 0 && !request.acceptFailure)) {
      const err = new InkwiseError(message.func, message.ret === undefined ? 'refused' : ret,
        message.msg ? `${message.func}: ${message.msg}` : undefined);
      this._settle(request, err);
    } else {
      this._settle(request, { ...message, ret });
    }
  }

  _emit(type, detail) {
    for (const fn of [...(this._listeners.get(type) ?? [])]) {
      try {
        fn(detail);
      } catch (e) {
        // A listener's fault must not stop the others or the message loop.
        setTimeout(() => { throw e; });
      }
    }
  }
}
