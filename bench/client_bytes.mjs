// Bytes a first load of the web client moves, as Debian's chromium counts
// them on the wire (headers and bodies, Network.loadingFinished), with an
// empty cache: once as the browser asks (Accept-Encoding as it sends it),
// once offering gzip alone, as an older client would, and once with
// "Accept-Encoding: identity", which gets the uncompressed bytes.
// Two first loads: a visitor's (the sign-in page) and a signed-in user's
// (the notes list). Prints one JSON object.
//
// Usage: node bench/client_bytes.mjs (ORVENTA_BIN names the server binary).
import { Server, launchBrowser } from '../tests/browser/harness.mjs';

const USER = 'bench';
const PASSWORD = 'bench-password';

// What one first load of url moves; extra headers replace the browser's.
async function firstLoad(url, { headers, token } = {}) {
  const browser = await launchBrowser();
  try {
    const { context, page } = browser;
    if (token) await context.addInitScript((t) => localStorage.setItem('access_token', t), token);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    if (headers) await cdp.send('Network.setExtraHTTPHeaders', { headers });
    const files = new Map();
    let asked = '';
    cdp.on('Network.requestWillBeSent', (e) => {
      files.set(e.requestId, { url: e.request.url, bytes: 0 });
    });
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
      const h = Object.entries(e.headers).find(([k]) => k.toLowerCase() === 'accept-encoding');
      if (h && !asked) asked = h[1];
    });
    cdp.on('Network.loadingFinished', (e) => {
      const f = files.get(e.requestId);
      if (f) f.bytes = e.encodedDataLength;
    });
    await page.goto(url, { waitUntil: 'networkidle' });
    const list = [...files.values()].map((f) => ({ path: new URL(f.url).pathname, bytes: f.bytes }));
    return { acceptEncoding: asked, bytes: list.reduce((a, f) => a + f.bytes, 0), files: list };
  } finally {
    await browser.close();
  }
}

const server = new Server();
await server.start();
try {
  const token = await server.register(USER, PASSWORD);
  const out = {};
  for (const [name, url, token_] of [
    ['visitor', `${server.base}/`, null],
    ['signed-in', `${server.base}/notes`, token],
  ]) {
    const plain = await firstLoad(url, { token: token_, headers: { 'Accept-Encoding': 'identity' } });
    const browser = await firstLoad(url, { token: token_ });
    const gzipOnly = await firstLoad(url, { token: token_, headers: { 'Accept-Encoding': 'gzip, deflate' } });
    out[name] = {
      identity: plain.bytes,
      browser: browser.bytes,
      browserAcceptEncoding: browser.acceptEncoding,
      gzip: gzipOnly.bytes,
      // Each request of the uncompressed load: [path, bytes].
      files: plain.files.map((f) => [f.path, f.bytes]),
    };
  }
  console.log(JSON.stringify(out));
} finally {
  await server.stop();
}
