// Types of inkwise.js, the page client of the Inkwise signing service. docs/embedding.md explains
// the states, the error codes and the protocol underneath.

/** Where the connection to the service stands.
 *  - 'idle': not connected ('on-demand' before connect(), or after close())
 *  - 'connecting': a connection attempt runs
 *  - 'awaiting-browser': the browser is asking the person whether this site may reach apps on
 *    this device (its local network access permission is "prompt"); requests wait (without their
 *    time-out running); the client connects by itself once the permission is "granted"
 *  - 'open': connected; requests run
 *  - 'awaiting-consent': connected, but the service is asking the person at the desktop whether
 *    this site may use the pad; requests wait (without their time-out running)
 *  - 'closed': the service is not running; the client retries with back-off
 *  - 'blocked': the browser does not let the page reach the service (its local network access
 *    permission is "denied"); no retries until the permission becomes "granted" or connect() is
 *    called
 *  - 'refused': the service does not allow this page's origin, or the person refused it (denied
 *    it, closed the question, did not answer); no retries until retry() or connect() is called */
export type ConnectionState =
  | 'idle' | 'connecting' | 'awaiting-browser' | 'open' | 'awaiting-consent' | 'closed' | 'blocked' | 'refused';

/** A line a page may show for a state, what the signer can do about it ('' when nothing), and a
 *  hint for developers and administrators (scripts, commands; '' when none). */
export interface StateDescription {
  sentence: string;
  remedy: string;
  developer: string;
}

export interface StateInfo extends StateDescription {
  state: ConnectionState;
  /** Why the client is 'awaiting-browser', 'blocked' or 'refused' (for 'refused' after consent:
   *  the service's close reason, "denied by the user", "not now, said the user", "no answer from
   *  the user", "too many questions from this site" or "turned away by the user, not asked again
   *  for a while"). */
  reason?: string;
  /** This page's origin as the service compared it ('refused', 'awaiting-consent'). */
  origin?: string;
  /** Delay of the next connection attempt ('closed'). */
  retryInMs?: number;
}

/** Failures on the page's side; numbers are the service's "ret" codes. */
export type ClientErrorCode =
  | 'invalid-argument' | 'not-connected' | 'timeout' | 'disconnected' | 'closed' | 'blocked' | 'refused'
  /** The request is over MAX_MESSAGE_BYTES (not sent), or the service closed the connection
   *  (close code 1009) because a message was over its limit. */
  | 'too-large';

/** The largest request the service takes: 16 MiB of UTF-8 JSON text. */
export const MAX_MESSAGE_BYTES: number;

export class InkwiseError extends Error {
  constructor(func: string, code: number | ClientErrorCode, message?: string);
  /** 'InkwiseError' */
  name: string;
  /** The request's "func". */
  func: string;
  /** The service's "ret" (9 no pad, 11 busy: another page holds the capture, 13 the pad did not
   *  answer, -1 a bad request, -7 too many requests waiting, -30 no signature record of this page,
   *  -31 the capture still runs, -32 the signature was discarded, -33 the record is bound to
   *  another document or to none, -123 pad not identified, ...) or
   *  a client code. */
  code: number | ClientErrorCode;
  /** true for 'refused' and 'blocked': the 'state' event has told the signer already; show the
   *  state's sentence and remedy once, not this error as well. */
  reported: boolean;
}

/** Text of a result code: a number from the service, or one of the client's string codes. */
export function codeText(code: number | ClientErrorCode): string;

/** What a connection state means and what the user can do. options.retryLabel: the text of the
 *  page's own control that calls retry(); the remedies name it (otherwise they say to reload). */
export function describeState(state: ConnectionState, detail?: { reason?: string },
                              options?: { retryLabel?: string }): StateDescription;

/** The pad's on-screen buttons as 'button' events report them. */
export const Buttons: Readonly<{ CLEAR: 2; CONFIRM: 3; CANCEL: 4 }>;

export interface InkwiseClientOptions {
  /** Service address, default 'ws://127.0.0.1:12351'. */
  url?: string;
  /** 'auto' (default): connect at once; 'on-demand': only when connect() is called. */
  connect?: 'auto' | 'on-demand';
  /** false is the same as connect: 'on-demand'. */
  autoConnect?: boolean;
  /** Time a request may take, from the moment it is sent (default 8000). */
  requestTimeoutMs?: number;
  /** The text of the page's own control that calls retry() (e.g. 'Sign again'): the remedies
   *  after a refusal tell the signer to press it. Without it they say to reload the page. */
  retryLabel?: string;
  /** Reconnect delays, doubling from min (default 250) to max (default 5000). */
  minBackoffMs?: number;
  maxBackoffMs?: number;
  /** Stand-ins for the browser's own (tests, other environments). */
  WebSocket?: new (url: string) => WebSocket;
  fetch?: typeof fetch;
  permissions?: Pick<Permissions, 'query'> | null;
  pageUrl?: string;
}

export interface PenSample {
  x: number;
  y: number;
  pressure: number;
  btnId: number;
}

export interface DeviceStatus {
  attached: boolean;
  ret: number;
}

export interface DeviceInfo {
  width: number;
  height: number;
  pressureLevel: number;
  deviceType: number;
  serial: string;
}

/** How a capture runs and how often the page hears of the pen. */
export type CaptureOptions = (
  | { mode: 'points'; /** samples per 'touch' event at most, 1 (default) to 11 */ batch?: number }
  | { mode?: 'image'; /** milliseconds between pictures while the pen moves, 16 to 1000 */ frameMs?: number }
) & { /** the document the signature record is bound to, before the signer signs */ docHash?: DocumentHash };

/** A reply object: every member the service sent, "ret" as a number. */
export interface Reply {
  func: string;
  ret: number;
  id?: string | number;
  msg?: string;
  [member: string]: unknown;
}

/** A document hash that binds a signature record to the document being signed. */
export interface DocumentHash {
  /** 'sha-256' (also sha-384, sha-512, sha3-256, sha3-384, sha3-512). */
  alg: string;
  /** The digest in hex. */
  value: string;
}

export interface SignatureDataOptions {
  /** 'json' (default) or 'inkml'. */
  format?: 'json' | 'inkml';
  /** Checks the binding: the same hash as startCapture's, or -33. */
  docHash?: DocumentHash;
  /** X.509 certificates in PEM, one after the other (at most 8): the record comes encrypted to
   *  each of them (CMS). RSA below 2048 bits, EC below 256 bits, a key usage without key
   *  encipherment (RSA) or key agreement (EC), and expired certificates are refused (-1). */
  recipientCert?: string;
}

export interface SignatureData {
  format: 'json' | 'inkml';
  /** true: data is a CMS message (DER) encrypted to recipientCert. */
  encrypted: boolean;
  /** The record's bytes as Base64 text. */
  data: string;
}

export interface InkwiseEvents {
  state: StateInfo;
  touch: { points: PenSample[] };
  button: { btnId: number };
  image: { data: string; src: string };
  evaluation: { ret: number; choice: number; flag: number };
  message: Record<string, unknown>;
}

export class InkwiseClient {
  constructor(options?: InkwiseClientOptions);
  url: string;
  requestTimeoutMs: number;
  minBackoffMs: number;
  maxBackoffMs: number;
  readonly state: ConnectionState;
  readonly stateInfo: StateInfo;

  on<K extends keyof InkwiseEvents>(type: K, fn: (detail: InkwiseEvents[K]) => void): () => void;
  off<K extends keyof InkwiseEvents>(type: K, fn: (detail: InkwiseEvents[K]) => void): void;

  /** Connects now (from a click in 'on-demand' mode, or to leave 'blocked' or 'refused'). */
  connect(): void;
  /** Connects now instead of waiting for the next retry. */
  retryNow(): void;
  /** Asks again after 'refused' or 'blocked' (call it from the page's control named by
   *  retryLabel): connects anew, so that the person at the desktop is asked again. */
  retry(): void;
  /** The label given as options.retryLabel, if any. */
  retryLabel?: string;
  /** Closes the connection for good; waiting requests reject with code 'closed'. */
  close(): void;

  getDeviceStatus(): Promise<DeviceStatus>;
  getDeviceInfo(): Promise<DeviceInfo>;
  /** mode 'points' (live ink): 'touch' events with each sample as it comes (batch 1, the default)
   *  or up to batch samples (1 to 11) at a time; a pen lift always ends a batch. mode 'image':
   *  'image' events at each pen lift and, while the pen moves, one every frameMs milliseconds
   *  (16 to 1000) or, without frameMs, every 11 samples. docHash binds the signature record to
   *  the document before the signer signs (without it the record is bound to no document). */
  startCapture(options?: CaptureOptions): Promise<Reply>;
  clear(): Promise<Reply>;
  finish(options?: { keep?: boolean }): Promise<Reply>;
  /** timeout: 1 to 300 seconds; num: choices (3 or less: 5). */
  evaluate(options?: { timeout?: number; num?: number; flag?: number }): Promise<Reply>;
  /** The pen's full record of the last confirmed capture of this page (-30 none or no stroke,
   *  -31 still running, -32 discarded, -33 bound to another document or to none). */
  getSignatureData(options?: SignatureDataOptions): Promise<SignatureData>;
  /** Shows a PNG or JPEG of the pad's size (data: the file as Base64 text) on the pad's screen;
   *  resolves with its SHA-256 (hex), which the signature record notes. */
  showPadPicture(options: { data: string }): Promise<{ sha256: string }>;
}
