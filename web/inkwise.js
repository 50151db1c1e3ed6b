// inkwise.js: the page side of the Inkwise signing service, as a dependency-free ES module.
// Types: inkwise.d.ts beside it. Embedding in your own site: docs/embedding.md.
//
//   import { InkwiseClient } from './inkwise.js';
//   const ink = new InkwiseClient();          // connects to ws://127.0.0.1:12351, reconnects
//   ink.on('state', ({ state, sentence, remedy }) => showStatus(sentence, remedy));
//   ink.on('image', ({ src }) => { img.src = src; });
//   const info = await ink.getDeviceInfo();   // { width, height, pressureLevel, ... }
//   await ink.startCapture({ mode: 'image' });
//
// Every request carries an "id" that the service repeats in its reply, so replies are matched
// by id and several requests may be on the wire at once. A service that does not repeat ids
// gets one request at a time, and the next message with the request's "func" is taken as its
// reply (the only way to match replies there).
//
// Why a connection failed is not visible to a page: the browser reports a closed handshake the
// same way whether the service is not running, the browser blocked the connection (Local
// Network Access) or the service refused this page's origin. After a failed handshake the client
// therefore asks the service's origin probe (GET /inkwise/origin) and the browser's permission to
// tell 'closed', 'blocked' and 'refused' apart; only 'closed' is retried by itself.

const DEFAULT_URL = 'ws://127.0.0.1:12351';
const PROBE_PATH = '/inkwise/origin';
const PROBE_TIMEOUT_MS = 3000;
// Requests on the wire at once once the service is known to repeat ids; well below the
// service's own bound of requests waiting per connection.
const MAX_IN_FLIGHT = 8;
// What the service accepts for a capture's pacing: samples per 'touch' event, milliseconds
// between pictures.
const CAPTURE_BATCH = { min: 1, max: 11 };
const CAPTURE_FRAME_MS = { min: 16, max: 1000 };
// Close code and reasons of a page the service (or the user) refused after the handshake.
const CLOSE_POLICY_VIOLATION = 1008;
// The largest message the service takes (bytes of its UTF-8 text), and the close code it sends
// when a page sends a larger one.
export const MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
const CLOSE_MESSAGE_TOO_BIG = 1009;
// Names of the browser's permission for connections to this computer. A browser that knows the
// first enforces the permission (Chromium: "prompt" without the user's answer blocks); one that
// knows only the second (Firefox ESR 153) answers "prompt" without blocking anything, so there
// only "denied" counts as blocked.
const ENFORCED_PERMISSION = 'local-network-access';
const PERMISSION_NAMES = [ENFORCED_PERMISSION, 'loopback-network'];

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
  11: 'The signature pad is busy: another page is capturing a signature.',
  12: 'The signature pad refused a value of the request.',
  13: 'The signature pad did not answer in time.',
  19: 'The request was cancelled.',
  [-1]: 'The request was refused by the service.',
  [-7]: 'Too many requests are waiting for the signature pad.',
  [-30]: 'No signature of this page has been captured yet.',
  [-31]: 'The signature is still being captured: confirm it first.',
  [-32]: 'The signature was discarded.',
  [-33]: 'The signature is bound to another document, or to none (the document must be named when the capture starts).',
  [-123]: 'The pad has not been identified yet (read the device information first) or is not a supported model.',
  'invalid-argument': 'The page passed a value the call does not take.',
  'not-connected': 'The page has not connected to the service (connect() was not called, or close() was).',
  timeout: 'The service did not answer in time.',
  disconnected: 'The connection to the service was lost before the answer came.',
  closed: 'The page closed its connection to the service.',
  'too-large': 'The request is larger than the service takes (16 MiB).',
  blocked: 'The browser does not let this page reach the Inkwise service.',
  refused: 'The Inkwise service refused this page.',
};

// Bytes of text in UTF-8, without building the encoded copy.
function utf8Length(text) {
  let bytes = 0;
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.length) { bytes += 4; ++i; }  // a surrogate pair
    else bytes += 3;
  }
  return bytes;
}

/** Text of a result code: a number from the service, or one of the client's string codes. */
export function codeText(code) {
  if (code in CODE_HINTS) return CODE_HINTS[code];
  if (code in CODE_TEXTS) return CODE_TEXTS[code];
  return typeof code === 'number' ? `unknow errors code ${code}` : String(code);
}

// What each connection state means for the person at the page, and what they can do.
// What the signer reads for each state (sentence, remedy: what they can do) and, apart, a detail
// for the page's developers and the computer's administrator.
const STATE_TEXTS = Object.freeze({
  idle: Object.freeze({
    sentence: 'Not connected to the signature pad service yet.',
    remedy: 'Use the signature pad from this page (for example "Sign"); the page connects then.',
    developer: 'The client was made with connect: \'on-demand\' (or closed): call connect() from a user action.',
  }),
  connecting: Object.freeze({
    sentence: 'Connecting to the signature pad service…',
    remedy: '',
    developer: '',
  }),
  open: Object.freeze({
    sentence: 'Connected to the signature pad service.',
    remedy: '',
    developer: '',
  }),
  closed: Object.freeze({
    sentence: 'The signature pad service is not running on this computer.',
    remedy: 'Start "Inkwise" from your applications menu, or sign in to the computer again; its icon appears in the system tray. This page connects by itself as soon as it runs.',
    developer: 'Nothing answers on ws://127.0.0.1:12351. From a source tree, scripts/run starts the service (with the pad emulator when no pad is plugged in); installed, kdinkoraserver.sh or "systemctl --user start inkwise".',
  }),
  'awaiting-browser': Object.freeze({
    sentence: 'Your browser is asking whether this site may reach apps on this device.',
    remedy: 'Answer your browser\'s prompt about this site accessing apps on this device (below the address bar): choose Allow. This page connects by itself then.',
    developer: 'The browser\'s local network access permission ("local-network-access") is "prompt": the browser asks the user; the client connects when it becomes "granted".',
  }),
  blocked: Object.freeze({
    sentence: 'The browser does not let this page reach the signature pad service on this computer.',
    remedy: 'Allow this site to access apps on this device: open the site\'s settings beside the address bar and allow it. Your administrator can allow the site for everyone.',
    developer: 'The browser\'s local network access check blocked ws://127.0.0.1:12351 (permission "local-network-access", or the LocalNetworkAccessAllowedForUrls policy).',
  }),
  refused: Object.freeze({
    sentence: 'The signature pad service does not allow this site to use the signature pad.',
    remedy: 'Ask whoever looks after this computer to allow this site, then try again.',
    developer: 'The origin is on a deny list, or no one could be asked: "inkwise-cli origins allow ORIGIN" allows it for this user, "--system" for every user (administrator).',
  }),
  'awaiting-consent': Object.freeze({
    sentence: 'Your computer is asking whether this site may use the signature pad.',
    remedy: 'Answer the "Inkwise: signature pad access" question on your screen: Allow once or Always allow.',
    developer: '',
  }),
});

// The tray icon as the signer sees it (its tooltip).
const TRAY_ICON = 'the "5-inch Signature Screen Service" icon in the system tray';
// How the signer asks again: the page's own control when the integrator named it (options.retryLabel),
// otherwise the browser's reload.
const askAgain = (retryLabel) => (retryLabel ? `press "${retryLabel}"` : 'reload this page');
const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);

// The texts after a refusal the person at the desktop gave (the service's close reasons).
const REFUSAL_TEXTS = Object.freeze({
  'denied by the user': (retryLabel) => ({
    sentence: 'This site was denied the signature pad on this computer.',
    remedy: `To allow it again: open the menu of ${TRAY_ICON}, choose "Remembered sites", forget this site, then ${askAgain(retryLabel)} and choose Allow once or Always allow.`,
  }),
  'not now, said the user': (retryLabel) => ({
    sentence: 'The question whether this site may use the signature pad was closed without an answer.',
    remedy: `${capital(askAgain(retryLabel))}, then answer the question on your screen.`,
  }),
  'no answer from the user': (retryLabel) => ({
    sentence: 'Nobody answered whether this site may use the signature pad.',
    remedy: `${capital(askAgain(retryLabel))}, then answer the "Inkwise: signature pad access" question on your screen.`,
  }),
  'too many questions from this site': (retryLabel) => ({
    sentence: 'Too many pages of this site are waiting for an answer about the signature pad.',
    remedy: `Answer the question on your screen, then ${askAgain(retryLabel)}.`,
  }),
  'turned away by the user, not asked again for a while': () => ({
    sentence: 'This site was turned away several times; this computer does not ask about it again for a while.',
    remedy: 'Try again in ten minutes, or allow the site from a terminal: inkwise-cli origins allow followed by the site\'s address.',
  }),
});

/** { sentence, remedy, developer } for a connection state: a line the page may show, what the
 *  signer can do, and a hint for developers and administrators. detail.reason (as in stateInfo)
 *  refines 'refused' when the person at the computer refused the site. options.retryLabel: the
 *  text of the page's own control that calls retry(); the remedies name it (otherwise they say to
 *  reload the page). */
export function describeState(state, detail = {}, options = {}) {
  const texts = STATE_TEXTS[state] ?? { sentence: String(state), remedy: '', developer: '' };
  const refusal = state === 'refused' ? REFUSAL_TEXTS[detail?.reason] : undefined;
  if (refusal) return { ...texts, ...refusal(options?.retryLabel) };
  return texts;
}

/** A request that failed: code is the service's "ret" (a number), or one of the strings
 *  'invalid-argument', 'not-connected', 'timeout', 'disconnected', 'closed', 'blocked',
 *  'refused', 'too-large' for failures on this side (codeText explains each). */
export class InkwiseError extends Error {
  constructor(func, code, message) {
    super(message ?? (typeof code === 'number' ? `${func}: ${codeText(code)} (${code})` : `${func}: ${codeText(code)}`));
    this.name = 'InkwiseError';
    this.func = func;
    this.code = code;
    // The 'state' event has told the signer already (the page was refused or blocked): a page shows
    // the state's sentence and remedy once, not this error as well.
    this.reported = code === 'refused' || code === 'blocked';
  }
}

// On-screen buttons of the pad, as "btnId" reports them.
export const Buttons = Object.freeze({ CLEAR: 2, CONFIRM: 3, CANCEL: 4 });

const isLoopbackHost = (host) => host === 'localhost' || host.endsWith('.localhost') ||
  /^127\.\d+\.\d+\.\d+$/.test(host) || host === '[::1]';

// The http(s) address of the service's origin probe for a ws(s) service address.
function probeUrl(wsUrl) {
  const url = new URL(wsUrl);
  url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
  url.pathname = PROBE_PATH;
  url.search = url.hash = '';
  return url.href;
}

function invalid(func, text) {
  return Promise.reject(new InkwiseError(func, 'invalid-argument', `${func}: ${text}`));
}

export class InkwiseClient {
  /**
   * options.url              service address (default ws://127.0.0.1:12351)
   * options.connect          'auto' (default): connect at once; 'on-demand': only on connect()
   *                          (call it from a click, so that the browser's prompt follows the
   *                          user's action). options.autoConnect false is the same as 'on-demand'.
   * options.retryLabel       the text of the page's own control that calls retry() (e.g. "Sign
   *                          again"); remedies name it. Without it they tell the signer to reload.
   * options.requestTimeoutMs time a request may take, from the moment it is sent (default 8000)
   * options.minBackoffMs, options.maxBackoffMs  reconnect delays, doubling from min to max
   * options.WebSocket, options.fetch, options.permissions, options.pageUrl  stand-ins for the
   *                          browser's (tests)
   */
  constructor(options = {}) {
    this.url = options.url ?? DEFAULT_URL;
    this.requestTimeoutMs = options.requestTimeoutMs ?? 8000;
    this.minBackoffMs = options.minBackoffMs ?? 250;
    this.maxBackoffMs = options.maxBackoffMs ?? 5000;
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this._fetch = options.fetch ?? globalThis.fetch?.bind(globalThis);
    this._permissions = options.permissions ?? globalThis.navigator?.permissions;
    this._pageUrl = options.pageUrl ?? globalThis.location?.href ?? '';
    this.retryLabel = typeof options.retryLabel === 'string' && options.retryLabel ? options.retryLabel : undefined;
    this._listeners = new Map();
    this._socket = null;
    /** @type {'idle' | 'connecting' | 'awaiting-browser' | 'open' | 'awaiting-consent' | 'closed' | 'blocked' | 'refused'} */
    this._state = 'idle';
    this._detail = {};             // reason, origin, retryInMs of the current state
    this._wanted = false;          // connect() called and close() not since
    this._attempt = 0;             // counts connection attempts; stale probes compare it
    this._backoffMs = this.minBackoffMs;
    this._retryTimer = null;
    this._nextId = 1;
    this._queue = [];              // requests not yet sent, oldest first
    this._inFlight = [];           // requests sent and waiting for their reply, oldest first
    this._idsEchoed = false;       // this connection's service repeats "id" in its replies
    this._permission = null;       // PermissionStatus watched for 'granted', once queried
    this._permissionEnforced = false;  // the browser blocks while the permission is "prompt"
    this._permissionQuery = null;      // the query under way or done (a promise), once started
    const mode = options.connect ?? (options.autoConnect === false ? 'on-demand' : 'auto');
    if (mode !== 'auto' && mode !== 'on-demand') throw new TypeError(`connect must be 'auto' or 'on-demand', not ${mode}`);
    if (mode === 'auto') this.connect();
  }

  /** 'idle', 'connecting', 'awaiting-browser', 'open', 'awaiting-consent', 'closed', 'blocked' or
   *  'refused'. */
  get state() { return this._state; }

  /** The current state with { sentence, remedy, developer } and, where known, reason, origin,
   *  retryInMs. */
  get stateInfo() {
    return { state: this._state, ...describeState(this._state, this._detail, { retryLabel: this.retryLabel }), ...this._detail };
  }

  /** Subscribes fn to an event; returns a function that unsubscribes it.
   *  'state'      { state, sentence, remedy, developer, reason?, origin?, retryInMs? }  state changed
   *  'touch'      { points: [{x, y, pressure, btnId}] }   raw pen samples ("TouchInfo")
   *  'button'     { btnId }                  an on-screen button of the pad was pressed
   *  'image'      { data, src }              the signature as Base64 JPEG ("SignImgInfo")
   *  'evaluation' { ret, choice, flag }      the rating chosen on the pad ("SetEvaluateCmd")
   *  'message'    the parsed object          every message from the service */
  on(type, fn) {
    if (typeof fn !== 'function') throw new TypeError('on: the listener must be a function');
    if (!this._listeners.has(type)) this._listeners.set(type, new Set());
    this._listeners.get(type).add(fn);
    return () => this.off(type, fn);
  }

  off(type, fn) { this._listeners.get(type)?.delete(fn); }

  /** Connects now, and reconnects whenever the service goes away. Also the way out of 'blocked'
   *  and 'refused' once the user has allowed the site (call it from a click). */
  connect() {
    this._wanted = true;
    if (this._socket) return;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    this._backoffMs = this.minBackoffMs;
    this._open();
  }

  /** Connects now instead of waiting for the next retry. */
  retryNow() { this.connect(); }

  /** Asks again after a refusal ('refused', 'blocked'): connects anew, so that the service asks
   *  the person at the desktop again. Call it from the page's own control (a click), and pass that
   *  control's text as options.retryLabel so that the remedies name it. */
  retry() { this.connect(); }

  /** Closes the connection for good (state 'idle'); waiting requests fail with code 'closed'. */
  close() {
    this._wanted = false;
    this._attempt++;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    this._dropSocket();
    if (this._permission) this._permission.onchange = null;
    this._permission = null;
    this._permissionQuery = null;
    this._failAll('closed');
    this._setState('idle');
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

  /** Starts capture. mode 'points' (live ink): 'touch' events with the raw samples, each as it
   *  comes (batch 1, the default) or in batches of up to batch (1 to 11) samples, every lift of
   *  the pen ending one. mode 'image': 'image' events with the whole signature as a JPEG at each
   *  lift, and while the pen moves every frameMs milliseconds (16 to 1000), or without frameMs
   *  every 11 samples. docHash { alg: 'sha-256', value: '<hex>' } binds the signature record to
   *  the document being signed, before the signer signs; without it the record is bound to no
   *  document. */
  startCapture(options = {}) {
    const func = 'SetCmdToDevice';
    if (!isOptions(options)) return invalid(func, 'startCapture takes an object { mode, batch, frameMs, docHash }');
    const { mode = 'image', batch, frameMs, docHash } = options;
    if (mode !== 'image' && mode !== 'points') return invalid(func, `unknown capture mode ${String(mode)} (take 'image' or 'points')`);
    const request = { func, flag: 1, point_type: mode === 'image' ? 1 : 0 };
    if (mode === 'points') {
      if (batch !== undefined && !inRange(batch, CAPTURE_BATCH)) return invalid(func, `batch must be a whole number from ${CAPTURE_BATCH.min} to ${CAPTURE_BATCH.max}`);
      request.batch = batch ?? CAPTURE_BATCH.min;
    } else if (batch !== undefined) {
      return invalid(func, "batch applies to mode 'points' (use frameMs for 'image')");
    }
    if (frameMs !== undefined) {
      if (mode !== 'image') return invalid(func, "frameMs applies to mode 'image' (use batch for 'points')");
      if (!inRange(frameMs, CAPTURE_FRAME_MS)) return invalid(func, `frameMs must be a whole number from ${CAPTURE_FRAME_MS.min} to ${CAPTURE_FRAME_MS.max}`);
      request.frameMs = frameMs;
    }
    if (docHash !== undefined && !(isOptions(docHash) && typeof docHash.alg === 'string' && typeof docHash.value === 'string')) {
      return invalid(func, "docHash must be { alg: 'sha-256', value: '<hex digits>' }");
    }
    if (docHash) request.docHash = { alg: docHash.alg, value: docHash.value };
    return this._request(request);
  }

  /** Clears the signature on the pad and in the service's image; capture goes on. */
  clear() { return this._request({ func: 'SetCmdToDevice', flag: Buttons.CLEAR }); }

  /** Ends capture. keep false also drops the service's image. */
  finish(options = {}) {
    const func = 'SetCmdToDevice';
    if (!isOptions(options)) return invalid(func, 'finish takes an object { keep }');
    const { keep = true } = options;
    if (typeof keep !== 'boolean') return invalid(func, 'keep must be true or false');
    return this._request({ func, flag: keep ? Buttons.CONFIRM : Buttons.CANCEL });
  }

  /** Shows a rating prompt of num choices on the pad for timeout seconds (1 to 300; num 3 or
   *  less: 5). Resolves when the pad shows it; the choice arrives as an 'evaluation' event. */
  evaluate(options = {}) {
    const func = 'SetEvaluateCmd';
    if (!isOptions(options)) return invalid(func, 'evaluate takes an object { timeout, num }');
    const { timeout = 30, num = 5, flag = 1 } = options;
    if (!Number.isInteger(timeout) || timeout < 1 || timeout > 300) return invalid(func, 'timeout must be a whole number of seconds from 1 to 300');
    if (!Number.isInteger(num) || num < 1 || num > 99) return invalid(func, 'num must be a whole number from 1 to 99');
    if (!Number.isInteger(flag)) return invalid(func, 'flag must be a whole number');
    return this._request({ func, flag, timeout, num },
      { timeoutMs: Math.max(this.requestTimeoutMs, (timeout + 5) * 1000) });
  }

  /** The full pen record of this page's last confirmed capture (until its next capture starts).
   *  format 'json' or 'inkml'; docHash { alg: 'sha-256', value: '<hex>' } checks that the record
   *  is bound to that document (named with startCapture); recipientCert (PEM text, one or more
   *  certificates) encrypts it to each certificate as a CMS message. Resolves with
   *  { format, encrypted, data } (data: the bytes as Base64 text). Rejects with code -30 (nothing
   *  captured, or confirmed without a stroke), -31 (capture still running), -32 (discarded), -33
   *  (bound to another document or to none) or -1 (the service refused a value: an unknown
   *  algorithm, a weak or unsuitable certificate). */
  getSignatureData(options = {}) {
    const func = 'GetSignatureData';
    if (!isOptions(options)) return invalid(func, 'getSignatureData takes an object { format, docHash, recipientCert }');
    const { format = 'json', docHash, recipientCert } = options;
    if (format !== 'json' && format !== 'inkml') return invalid(func, `unknown format ${String(format)} (take 'json' or 'inkml')`);
    if (docHash !== undefined && !(isOptions(docHash) && typeof docHash.alg === 'string' && typeof docHash.value === 'string')) {
      return invalid(func, "docHash must be { alg: 'sha-256', value: '<hex digits>' }");
    }
    if (recipientCert !== undefined && typeof recipientCert !== 'string') return invalid(func, 'recipientCert must be PEM text');
    const message = { func, format };
    if (docHash) message.docHash = { alg: docHash.alg, value: docHash.value };
    if (recipientCert) message.recipientCert = recipientCert;
    return this._request(message, { timeoutMs: Math.max(this.requestTimeoutMs, 30000) })
      .then((r) => ({ format: r.format, encrypted: r.encrypted === true, data: String(r.data ?? '') }));
  }

  /** Shows a picture on the pad's screen: data is Base64 text of a PNG or JPEG file of the pad's
   *  size (getDeviceInfo's width x height). Resolves with { sha256 }, the digest the signature
   *  record notes. The pad is then this page's until its capture ends (or the page leaves): other
   *  pages' pictures, captures and ratings are busy (11). Rejects with 11 while another page holds
   *  the pad, -1 for a picture the service does not take (over 4 MiB, not of the pad's size),
   *  -123 before getDeviceInfo. */
  showPadPicture(options) {
    const func = 'ShowPadPicture';
    if (!isOptions(options) || typeof options.data !== 'string' || options.data === '') {
      return invalid(func, 'showPadPicture takes an object { data } with the picture as Base64 text');
    }
    return this._request({ func, data: options.data }).then((r) => ({ sha256: String(r.sha256 ?? '') }));
  }

  // --- connection -------------------------------------------------------------------------

  _open() {
    this._retryTimer = null;
    const attempt = ++this._attempt;
    let socket;
    try {
      socket = new this._WebSocket(this.url);
    } catch (e) {
      this._handshakeFailed(attempt);
      return;
    }
    this._socket = socket;
    this._idsEchoed = false;
    let opened = false;
    this._setState('connecting');
    this._watchBrowserQuestion(attempt);
    socket.onopen = () => {
      if (this._socket !== socket) return;
      opened = true;
      this._backoffMs = this.minBackoffMs;
      this._setState('open');
      this._pump();
    };
    socket.onmessage = (event) => { if (this._socket === socket) this._onMessage(event.data); };
    socket.onerror = () => {};  // onclose follows and says all there is to say
    socket.onclose = (event) => {
      if (this._socket !== socket) return;
      this._socket = null;
      const code = event?.code;
      if (code === CLOSE_MESSAGE_TOO_BIG) {
        // The service dropped a message over its limit (this client refuses to send one, so it
        // came from elsewhere or the limit changed): the requests sent fail with that reason.
        const reason = event.reason || 'a message was larger than the service takes';
        for (const request of [...this._inFlight]) {
          const func = request.message.func;
          this._settle(request, new InkwiseError(func, 'too-large', `${func}: the service closed the connection: ${reason}`));
        }
      }
      if (code === CLOSE_POLICY_VIOLATION) {
        // The service (or the person it asked) refused this page: retrying would ask again.
        this._failAll('refused');
        this._refuse(event.reason || 'refused by the service');
        return;
      }
      // A sent request's reply can no longer come; requests not yet sent wait for the next
      // connection (within their own time-outs).
      for (const request of [...this._inFlight]) this._settle(request, new InkwiseError(request.message.func, 'disconnected'));
      if (opened) this._scheduleRetry();
      else this._handshakeFailed(attempt);
    };
  }

  _dropSocket() {
    const socket = this._socket;
    this._socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
      try { socket.close(); } catch (e) { /* closing a socket that never opened */ }
    }
  }

  // The handshake failed: the service is not running, the browser blocked the connection, or
  // the service refused this origin. The probe and the permission tell which.
  async _handshakeFailed(attempt) {
    const probe = await this._probe();
    if (attempt !== this._attempt || !this._wanted) return;  // close() or connect() since
    if (probe?.state === 'refused') {
      this._failAll('refused');
      this._refuse('this site is not allowed', probe.origin);
      return;
    }
    if (!probe) {
      // Nothing answered over http either: a blocked browser looks exactly like this.
      const permission = await this._permissionState();
      if (attempt !== this._attempt || !this._wanted) return;
      if (permission === 'denied') {
        this._failAll('blocked');
        this._setState('blocked', { reason: `the browser's local network access permission is "${permission}"` });
        return;
      }
      if (permission === 'prompt' && this._permissionEnforced) {
        // The browser has not decided yet: its own question is (or will be) on screen. Requests
        // wait; a grant connects by itself (_onPermissionChange).
        this._setState('awaiting-browser', { reason: 'the browser\'s local network access permission is "prompt"' });
        return;
      }
    }
    this._scheduleRetry();
  }

  // While a handshake runs: a browser that holds it for its own question (permission "prompt")
  // is waiting for the person, not failing; the state says so.
  async _watchBrowserQuestion(attempt) {
    const permission = await this._permissionState();
    if (attempt !== this._attempt || !this._wanted || this._state !== 'connecting') return;
    if (permission === 'prompt' && this._permissionEnforced) {
      this._setState('awaiting-browser', { reason: 'the browser\'s local network access permission is "prompt"' });
    }
  }

  // The origin probe's answer { origin, state }, or null when nothing answered it (the service
  // is not running, the browser blocked it, or an older service without the probe).
  async _probe() {
    if (!this._fetch) return null;
    let timer;
    try {
      const abort = typeof AbortController === 'function' ? new AbortController() : null;
      timer = setTimeout(() => abort?.abort(), PROBE_TIMEOUT_MS);
      const response = await this._fetch(probeUrl(this.url), { cache: 'no-store', signal: abort?.signal });
      if (!response.ok) return { state: 'unknown' };  // a service that answers but has no probe
      const body = await response.json();
      return { state: String(body?.state ?? 'unknown'), origin: typeof body?.origin === 'string' ? body.origin : undefined };
    } catch (e) {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  // 'granted', 'denied', 'prompt', or null where the browser has no such permission or the
  // page is on this computer itself (the browser never checks those). Starts watching the
  // permission, so that a grant reconnects at once.
  async _permissionState() {
    if (!this._permissions?.query) return null;
    try {
      const host = new URL(this._pageUrl).hostname;
      if (isLoopbackHost(host.startsWith('[') ? host : host.toLowerCase())) return null;
    } catch (e) { /* no page address: ask the browser */ }
    if (!this._permission) {
      // One query at a time: the handshake's watch and its failure may both ask.
      this._permissionQuery ??= this._queryPermission();
      await this._permissionQuery;
      if (!this._permission) return null;
    }
    return this._permission.state;
  }

  async _queryPermission() {
    for (const name of PERMISSION_NAMES) {
      try {
        const status = await this._permissions.query({ name });
        this._permission = status;
        this._permissionEnforced = name === ENFORCED_PERMISSION;
        // Browser's event loop: the user or an administrator changed the permission.
        status.onchange = () => { if (this._permission === status) this._onPermissionChange(); };
        return;
      } catch (e) { /* this browser does not know the name */ }
    }
  }

  // Browser's event loop: the permission changed (the person answered the browser's question, or
  // changed the site's settings).
  _onPermissionChange() {
    if (!this._wanted) return;
    const state = this._permission?.state;
    if (state === 'granted' && ['blocked', 'closed', 'awaiting-browser'].includes(this._state)) {
      // A handshake the browser held goes on by itself; otherwise connect now.
      if (!this._socket) this.connect();
    } else if (state === 'denied' && this._state === 'awaiting-browser') {
      this._attempt++;
      this._dropSocket();
      this._failAll('blocked');
      this._setState('blocked', { reason: 'the browser\'s local network access permission is "denied"' });
    }
  }

  _refuse(reason, origin) {
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    this._setState('refused', { reason, ...(origin ? { origin } : {}) });
  }

  _scheduleRetry() {
    if (!this._wanted) return;
    const jitter = 0.8 + Math.random() * 0.4;
    const delay = Math.round(this._backoffMs * jitter);
    this._backoffMs = Math.min(this._backoffMs * 2, this.maxBackoffMs);
    this._retryTimer = setTimeout(() => this._open(), delay);
    this._setState('closed', { retryInMs: delay });
  }

  _setState(state, detail = {}) {
    const changed = state !== this._state;
    const before = this._state;
    this._state = state;
    this._detail = detail;
    // A person deciding about this site (the service's question or the browser's) stops the clocks
    // of the requests; they run again after.
    const holding = (s) => s === 'awaiting-consent' || s === 'awaiting-browser';
    if (holding(state) && !holding(before)) for (const r of this._pending()) this._disarm(r);
    else if (!holding(state) && holding(before)) for (const r of this._pending()) this._arm(r);
    if (changed || detail.retryInMs !== undefined) this._emit('state', this.stateInfo);
  }

  // --- requests ---------------------------------------------------------------------------

  _request(message, { timeoutMs = this.requestTimeoutMs, acceptFailure = false } = {}) {
    const func = message.func;
    if (this._state === 'idle') return Promise.reject(new InkwiseError(func, 'not-connected'));
    if (this._state === 'blocked' || this._state === 'refused') return Promise.reject(new InkwiseError(func, this._state));
    const bytes = utf8Length(JSON.stringify({ ...message, id: this._nextId }));
    if (bytes > MAX_MESSAGE_BYTES) {
      return Promise.reject(new InkwiseError(func, 'too-large',
        `${func}: the request is ${bytes} bytes; the service takes at most ${MAX_MESSAGE_BYTES}`));
    }
    return new Promise((resolve, reject) => {
      const request = { message: { ...message, id: this._nextId++ }, resolve, reject, acceptFailure, timeoutMs, timer: null };
      // Waiting for a connection counts against the time-out, so a page never hangs on a
      // service that is not running.
      if (this._state !== 'awaiting-consent' && this._state !== 'awaiting-browser') this._arm(request);
      this._queue.push(request);
      this._pump();
    });
  }

  _arm(request) {
    clearTimeout(request.timer);
    request.timer = setTimeout(() => this._settle(request, new InkwiseError(request.message.func, 'timeout')),
      request.timeoutMs);
  }

  _disarm(request) {
    clearTimeout(request.timer);
    request.timer = null;
  }

  _pending() { return [...this._inFlight, ...this._queue]; }

  _pump() {
    while (this._state === 'open' && this._socket && this._queue.length &&
           this._inFlight.length < (this._idsEchoed ? MAX_IN_FLIGHT : 1)) {
      const request = this._queue.shift();
      this._inFlight.push(request);
      // The service's time for this request starts now.
      this._arm(request);
      try {
        this._socket.send(JSON.stringify(request.message));
      } catch (e) {
        this._settle(request, new InkwiseError(request.message.func, 'disconnected'));
      }
    }
  }

  // Ends a request with a reply object or an error, wherever it waits, and sends the next one.
  _settle(request, outcome) {
    clearTimeout(request.timer);
    const sent = this._inFlight.indexOf(request);
    if (sent >= 0) this._inFlight.splice(sent, 1);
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
    for (const request of this._pending()) this._settle(request, new InkwiseError(request.message.func, code));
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
      case 'Consent':
        if (message.state === 'pending' && this._state === 'open') {
          this._setState('awaiting-consent', { origin: message.origin });
        } else if (message.state === 'granted' && this._state === 'awaiting-consent') {
          this._setState('open');
          this._pump();
        }
        return;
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
    let request;
    if ('id' in message) {
      // A reply to a request that timed out (or to nothing of ours) is dropped.
      request = this._inFlight.find((r) => r.message.id === message.id);
      if (!request) return;
      if (!this._idsEchoed) {
        this._idsEchoed = true;
        queueMicrotask(() => this._pump());
      }
    } else {
      // A service without ids: the oldest request of the same kind.
      request = this._inFlight.find((r) => r.message.func === message.func);
      if (!request) return;
    }
    const ret = Number(message.ret);
    // A status request takes the pad's failures as its answer, but not the service's refusals
    // (negative codes: the request was not carried out).
    if (message.ret === undefined || (ret !== 0 && !(request.acceptFailure && ret > 0))) {
      const err = new InkwiseError(request.message.func, message.ret === undefined ? 'refused' : ret,
        message.msg ? `${request.message.func}: ${message.msg}` : undefined);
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

function inRange(value, { min, max }) { return Number.isInteger(value) && value >= min && value <= max; }

function isOptions(value) { return value !== null && typeof value === 'object' && !Array.isArray(value); }
