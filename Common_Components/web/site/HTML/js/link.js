// The pages' link to the controller: every request is one frame POSTed to
// /postrelay, the JSON text NUL-padded to whole AES blocks and encrypted
// with the device key (before a login) or the session key (inside a
// session), followed by one mode byte. postrelay answers with the answer
// text (encrypted with the same key) followed by the mode byte.
// Uploads go to /chunksave as a JSON header followed by the file bytes.
import { ecb } from '../lib/noble/aes.js';
import { DeviceKeyOffset } from './settings.js';

const latin = new TextDecoder('windows-1252');

// Text to the controller's one-byte characters (Windows-1252 covers the
// Latin-1 range the forms allow; anything else becomes '?').
export function toBytes(text) {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    out[i] = c < 256 ? c : 63;
  }
  return out;
}

export function fromBytes(bytes) {
  let end = bytes.indexOf(0);
  if (end < 0) end = bytes.length;
  return latin.decode(bytes.subarray(0, end));
}

function padded(bytes) {
  const out = new Uint8Array(Math.ceil(bytes.length / 16) * 16 || 16);
  out.set(bytes);
  return out;
}

export function encrypt(key, bytes) {
  return ecb(key, { disablePadding: true }).encrypt(padded(bytes));
}

export function decrypt(key, bytes) {
  const whole = bytes.length - (bytes.length % 16);
  return ecb(key, { disablePadding: true }).decrypt(bytes.subarray(0, whole));
}

// The device key: the last ten hex digits of the MAC address picked by the
// serial number's digits, then those eight characters shifted by the
// build's key offset. Empty when the identity texts are not whole.
export function makeDeviceKey(macText, serialText) {
  if (!macText || macText.length !== 17 || !serialText || serialText.length !== 8) return null;
  const selection = macText.replace(/-/g, '').slice(-10);
  const key = new Uint8Array(16);
  for (let i = 0; i < 8; i++) {
    const digit = serialText.charCodeAt(i) - 48;
    if (digit < 0 || digit > 9 || digit >= selection.length) return null;
    key[i] = selection.charCodeAt(digit);
  }
  for (let i = 0; i < 8; i++) key[8 + i] = (key[i] + DeviceKeyOffset) & 0xff;
  return key;
}

export function jsonText(object) {
  // The controller reads flat objects of quoted texts only.
  const parts = [];
  for (const [k, v] of Object.entries(object)) {
    if (v === undefined || v === null) continue;
    parts.push(JSON.stringify(String(k)) + ':' + JSON.stringify(String(v)));
  }
  return '{' + parts.join(',') + '}';
}

export function parseAnswer(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    // Texts the controller inserts without escaping can break the JSON:
    // keep what can be read.
    const out = {};
    const re = /"([^"\\]*)":"((?:[^"\\]|\\.)*)"/g;
    let m;
    while ((m = re.exec(text)) !== null) out[m[1]] = m[2];
    if (Object.keys(out).length === 0) out.Result = 'Error';
    out._unparsed = text;
    return out;
  }
}

export class Link {
  constructor() {
    this.deviceKey = null;  // Uint8Array(16), made from the controller's identity
    this.sessionKey = null; // Uint8Array(16) while a session is open; memory only
    this.sessionId = '';
    this.level = '';
    this.onLost = null;     // called when the session is found gone
  }

  // One frame: mode 0 plain, 1 device key, 2 session key. Resolves to the
  // answer text.
  async exchange(text, mode) {
    const key = mode === 1 ? this.deviceKey : mode === 2 ? this.sessionKey : null;
    let payload = toBytes(text);
    if (key) payload = encrypt(key, payload);
    const frame = new Uint8Array(payload.length + 1);
    frame.set(payload);
    frame[payload.length] = key ? mode : 0;
    const response = await fetch('/postrelay', { method: 'POST', body: frame, cache: 'no-store' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const answer = new Uint8Array(await response.arrayBuffer());
    if (answer.length < 2) throw new Error('no answer from the controller');
    const answerMode = answer[answer.length - 1];
    let body = answer.subarray(0, answer.length - 1);
    if (answerMode !== 0 && key) body = decrypt(key, body);
    return fromBytes(body);
  }

  async plain(object) {
    return parseAnswer(await this.exchange(jsonText(object), 0));
  }

  // Reads the controller's identity (a plain request that needs no login)
  // and makes the device key from it.
  async identify() {
    const main = await this.plain({ FunctionCall: 'WebGetMain' });
    this.main = main;
    this.deviceKey = makeDeviceKey(main.MAC1, main.SerialNumber);
    return main;
  }

  async login(user, password) {
    if (!this.deviceKey) await this.identify();
    if (!this.deviceKey) return { Result: 'Error', Reason: 'identity' };
    const text = await this.exchange(
      jsonText({ FunctionCall: 'Login', Username: user, Password: password, Operation: 'Login' }), 1);
    const answer = parseAnswer(text);
    if (answer.Access === 'Granted' && answer.SessionID && answer.SessionID.length === 16) {
      this.sessionId = answer.SessionID;
      this.sessionKey = toBytes(answer.SessionID);
      this.level = answer.SessionLevel;
    }
    return answer;
  }

  // A request inside the session.
  async request(object) {
    if (!this.sessionKey) throw new Error('no session');
    const text = await this.exchange(jsonText({ ...object, SessionID: this.sessionId }), 2);
    return parseAnswer(text);
  }

  async operation(type, component, delay) {
    const request = { FunctionCall: 'WebOperation', OperationType: type, ComponentNumber: String(component ?? 0) };
    if (delay !== undefined) request.DelayOnAction = delay;
    return this.request(request);
  }

  async logout() {
    if (!this.sessionKey) return;
    try {
      await this.request({ FunctionCall: 'Login', Operation: 'Logout' });
    } finally {
      this.forget();
    }
  }

  // A logout frame for navigator.sendBeacon when the page goes away.
  logoutFrame() {
    if (!this.sessionKey) return null;
    const payload = encrypt(this.sessionKey,
      toBytes(jsonText({ FunctionCall: 'Login', Operation: 'Logout', SessionID: this.sessionId })));
    const frame = new Uint8Array(payload.length + 1);
    frame.set(payload);
    frame[payload.length] = 2;
    return frame;
  }

  forget() {
    this.sessionKey = null;
    this.sessionId = '';
    this.level = '';
  }

  // Fetches a file that the controller keeps encrypted with the device key
  // (user list, action list, event archives). Null when it is not there.
  async encryptedFile(path) {
    const response = await fetch(path, { cache: 'no-store' });
    if (!response.ok) return null;
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length < 16 || !this.deviceKey) return null;
    return fromBytes(decrypt(this.deviceKey, bytes));
  }
}

// Uploads one file through chunksave into one of the controller's web
// folders; progress(fraction) is called while the bytes go out.
export function upload(folder, fileName, data, progress) {
  return new Promise((resolve) => {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    // The header states its own length, so its length is found by trying.
    let offset = 0;
    let header = '';
    for (let i = 0; i < 3; i++) {
      header = jsonText({ FunctionCall: 'SaveFile', Filename: fileName, FilePath: folder,
        FileSize: String(bytes.length), BinaryOffset: String(offset) });
      if (header.length === offset) break;
      offset = header.length;
    }
    const head = toBytes(header);
    const body = new Uint8Array(head.length + bytes.length);
    body.set(head);
    body.set(bytes, head.length);
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/chunksave');
    xhr.upload.onprogress = (e) => { if (progress && e.lengthComputable) progress(e.loaded / e.total); };
    xhr.onload = () => {
      if (progress) progress(1);
      resolve(xhr.status === 200 && xhr.responseText.indexOf('Success') >= 0);
    };
    xhr.onerror = () => resolve(false);
    xhr.send(body);
  });
}
