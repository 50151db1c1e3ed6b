// The declarations of inkwise.js as a page written in TypeScript uses them. Checked with
// tsc --noEmit (check-types.sh): correct uses compile, each @ts-expect-error line must not.
import {
  Buttons, codeText, describeState, InkwiseClient, InkwiseError, MAX_MESSAGE_BYTES,
  type ConnectionState, type DeviceInfo, type SignatureData, type StateInfo,
} from './web/inkwise.js';

const ink = new InkwiseClient({ url: 'ws://127.0.0.1:12351', connect: 'on-demand', requestTimeoutMs: 5000 });
const unsubscribe: () => void = ink.on('state', (s: StateInfo) => {
  const state: ConnectionState = s.state;
  const line: string = `${s.sentence} ${s.remedy} ${s.reason ?? ''} ${s.origin ?? ''} ${s.retryInMs ?? 0} ${state}`;
  void line;
});
unsubscribe();
ink.on('touch', ({ points }) => points.map((p) => p.x + p.y + p.pressure + p.btnId));
ink.on('image', ({ data, src }) => data.length + src.length);
ink.on('button', ({ btnId }) => btnId === Buttons.CONFIRM);
ink.on('evaluation', ({ ret, choice, flag }) => ret + choice + flag);
ink.connect();
ink.retryNow();
ink.retry();
void new InkwiseClient({ retryLabel: 'Sign again' }).retryLabel;

async function use(): Promise<void> {
  const { attached, ret } = await ink.getDeviceStatus();
  const info: DeviceInfo = await ink.getDeviceInfo();
  const started = await ink.startCapture({ mode: 'points', docHash: { alg: 'sha-256', value: 'ab' } });
  const n: number = started.ret;
  await ink.clear();
  await ink.finish({ keep: false });
  await ink.evaluate({ timeout: 30, num: 5 });
  const { sha256 } = await ink.showPadPicture({ data: 'iVBORw0KGgo=' });
  const record: SignatureData = await ink.getSignatureData({
    format: 'inkml', docHash: { alg: 'sha-256', value: sha256 }, recipientCert: '-----BEGIN CERTIFICATE-----',
  });
  const bytes: string = record.encrypted ? record.data : (await ink.getSignatureData()).data;
  void bytes;
  void [attached, ret, info.width, info.serial.length, n];
  try {
    await ink.startCapture();
  } catch (e) {
    if (e instanceof InkwiseError) {
      const code: number | string = e.code;
      if (e.code === 'too-large') void MAX_MESSAGE_BYTES;
      void [code, e.func, codeText(e.code)];
    }
  }
  void describeState(ink.state).sentence;
  ink.close();
}
void use;

// @ts-expect-error: no such capture mode
ink.startCapture({ mode: 'video' });
// @ts-expect-error: docHash is an object { alg, value }
ink.startCapture({ docHash: 'ab' });
// @ts-expect-error: keep is a boolean
ink.finish({ keep: 'yes' });
// @ts-expect-error: no such record format
ink.getSignatureData({ format: 'pdf' });
// @ts-expect-error: the picture is Base64 text
ink.showPadPicture({ data: new Uint8Array(4) });
// @ts-expect-error: no such event
ink.on('pen', () => {});
// @ts-expect-error: no such connect mode
new InkwiseClient({ connect: 'later' });
// @ts-expect-error: not a state
describeState('gone');
// @ts-expect-error: the state is read-only
ink.state = 'open';
