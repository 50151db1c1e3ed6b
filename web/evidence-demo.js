// evidence-demo.js: the demo page's "Signature record" card: downloads the record of the last
// confirmed signature (optionally bound to a document and encrypted to the sample certificate)
// and shows a line of text on the pad's screen while the signer signs.
import { ink, log, captureOptions } from './demo.js';

const $ = (id) => document.getElementById(id);
const text = $('evidence-text');

function say(message) { text.textContent = message; }

function bytesOf(base64) {
  const raw = atob(base64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function hex(buffer) {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function save(bytes, name, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes], { type }));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

// The document is named when the capture starts, before the signer signs: its hash goes with the
// next "Start capture".
$('evidence-doc').addEventListener('change', async () => {
  const file = $('evidence-doc').files[0];
  captureOptions.docHash = undefined;
  if (!file) return say('No document: the next signature is bound to none.');
  captureOptions.docHash = { alg: 'sha-256', value: hex(await crypto.subtle.digest('SHA-256', await file.arrayBuffer())) };
  say(`The next capture is bound to ${file.name} (sha-256 ${captureOptions.docHash.value.slice(0, 16)}…).`);
});

$('evidence-btn').addEventListener('click', async () => {
  const format = $('evidence-format').value;
  const request = { format };
  try {
    const file = $('evidence-doc').files[0];
    if ($('evidence-encrypt').checked) {
      const response = await fetch('samples/recipient-cert.pem');
      if (!response.ok) throw new Error(`the sample certificate could not be loaded (${response.status})`);
      request.recipientCert = await response.text();
    }
    log('out', `Get signature record (${format}${file ? ', ' + file.name + ' chosen' : ''}${request.recipientCert ? ', encrypted' : ''})`);
    const record = await ink.getSignatureData(request);
    const bytes = bytesOf(record.data);
    const name = `signature-record.${record.encrypted ? 'p7m' : format}`;
    save(bytes, name, record.encrypted ? 'application/pkcs7-mime' : format === 'json' ? 'application/json' : 'application/inkml+xml');
    log('in', `Signature record: ${bytes.length} bytes`);
    say(record.encrypted
      ? `${name} (${bytes.length} bytes): open it with  inkwise-cli evidence decrypt --key tests/evidence/samples/recipient-key.pem ${name}`
      : `${name} (${bytes.length} bytes): see it with  inkwise-cli evidence show ${name}`);
  } catch (e) {
    log('error', `Signature record: ${e.message}`);
    say(`No record: ${e.message}`);
  }
});

// The text is drawn into a picture of the pad's size, sent as PNG.
$('pad-text-btn').addEventListener('click', async () => {
  try {
    const { width, height } = await ink.getDeviceInfo();
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, width, height);
    g.fillStyle = '#1a2b4c';
    g.font = `${Math.round(height / 10)}px sans-serif`;
    g.textAlign = 'center';
    g.fillText($('pad-text').value, width / 2, height / 5);
    const data = canvas.toDataURL('image/png').split(',')[1];
    const { sha256 } = await ink.showPadPicture({ data });
    log('in', `Picture on the pad (sha-256 ${sha256.slice(0, 16)}…)`);
    say(`Shown on the pad; records of captures from now on note its SHA-256 ${sha256}.`);
  } catch (e) {
    log('error', `Picture on the pad: ${e.message}`);
    say(`Not shown: ${e.message}`);
  }
});
