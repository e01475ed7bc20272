// Shared pieces of the browser tests: the real server binary on a free
// loopback port with a fresh data folder, Debian's chromium driven by
// playwright-core with a fresh profile, and a small API client for setting
// up data.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const webDir = process.env.ORVENTA_WEB_DIR || path.join(repoRoot, 'web');
const require = createRequire(path.join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

export const JWT_SECRET = 'browser-test-secret';

const CHROMIUM = process.env.ORVENTA_CHROMIUM || '/usr/bin/chromium';
const BINARY = process.env.ORVENTA_BIN || path.join(repoRoot, 'build', 'asan', 'orventa');
// Sanitizer builds start and answer slowly.
const READY_TIMEOUT_MS = 60_000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Server {
  constructor(env = {}) {
    this.extraEnv = env;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orventa-browser-'));
    this.stderr = '';
  }

  get base() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!fs.existsSync(BINARY)) throw new Error(`server binary not found: ${BINARY} (build it or set ORVENTA_BIN)`);
    // Another test may take the picked port before the server binds it:
    // then the server exits at once and a new port is tried.
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.launch();
      } catch (err) {
        if (attempt >= 5 || !/address already in use/.test(this.stderr)) throw err;
        this.stderr = '';
      }
    }
  }

  async launch() {
    this.port = await freePort();
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ORVENTA_')));
    Object.assign(env, {
      ASAN_OPTIONS: env.ASAN_OPTIONS || 'detect_leaks=1:halt_on_error=1:abort_on_error=1',
      UBSAN_OPTIONS: env.UBSAN_OPTIONS || 'halt_on_error=1:abort_on_error=1:print_stacktrace=1',
      ORVENTA_DATA_DIR: path.join(this.tmp, 'data'),
      ORVENTA_PORT: String(this.port),
      ORVENTA_JWT_SECRET: JWT_SECRET,
      ORVENTA_REGISTRATION_MODE: 'open',
      ...this.extraEnv,
    });
    const out = fs.openSync(path.join(this.tmp, 'stdout.log'), 'w');
    this.proc = spawn(BINARY, [], { cwd: this.tmp, env, stdio: ['ignore', out, 'pipe'] });
    fs.closeSync(out);
    this.proc.stderr.on('data', (d) => {
      this.stderr += d.toString();
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));

    const deadline = Date.now() + READY_TIMEOUT_MS;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`server exited before it was ready:\n${this.stderr}`);
      try {
        const res = await fetch(`${this.base}/healthz`);
        if (res.ok) return this;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    throw new Error(`server not ready in time:\n${this.stderr}`);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 20_000);
      await this.exited;
      clearTimeout(timer);
    }
    const problem = /ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:/.exec(this.stderr);
    fs.rmSync(this.tmp, { recursive: true, force: true });
    if (problem) throw new Error(`server reported a sanitizer error:\n${this.stderr}`);
  }

  // A JSON request as an API client would make it.
  async api(method, urlPath, { token, body, form } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    let payload;
    if (form) {
      payload = form;
    } else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const res = await fetch(this.base + urlPath, { method, headers, body: payload });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    return { status: res.status, json, text, headers: res.headers };
  }

  // Registers an account through the API and returns its access token.
  async register(username, password, email = `${username}@example.com`) {
    const res = await this.api('POST', '/api/auth/register', { body: { username, email, password } });
    if (res.status !== 201) throw new Error(`register ${username}: ${res.status} ${res.text}`);
    return res.json.access_token;
  }

  async upload(token, folder, name, content) {
    const form = new FormData();
    form.append('path', folder);
    form.append('file', new Blob([content]), name);
    const res = await this.api('POST', '/api/files/upload', { token, form });
    if (res.status !== 201) throw new Error(`upload ${name}: ${res.status} ${res.text}`);
    return res.json;
  }
}

// A headless chromium with a fresh profile folder; close() removes it.
export async function launchBrowser({ viewport = { width: 1280, height: 860 } } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orventa-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    locale: 'zh-CN',
    acceptDownloads: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  context.setDefaultTimeout(20_000);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  // What the page's Content-Security-Policy blocked: chromium reports each
  // refusal on the console.
  const cspViolations = [];
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) cspViolations.push(msg.text());
  });
  return {
    context,
    page,
    pageErrors,
    cspViolations,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Signs in through the login page and waits for the notes page.
export async function signIn(page, base, username, password) {
  await page.goto(`${base}/login`);
  await page.locator('#login-username').fill(username);
  await page.locator('#login-password').fill(password);
  await page.locator('#login-password').press('Enter');
  await page.waitForURL(`${base}/notes`);
  await page.getByTestId('current-user').filter({ hasText: username }).waitFor();
}

// Registers through the login page's register tab.
export async function signUp(page, base, username, password, email = `${username}@example.com`) {
  await page.goto(`${base}/login`);
  await page.getByRole('tab', { name: '注册' }).click();
  await page.locator('#reg-username').fill(username);
  await page.locator('#reg-email').fill(email);
  await page.locator('#reg-password').fill(password);
  await page.locator('#reg-password').press('Enter');
  await page.waitForURL(`${base}/notes`);
  await page.getByTestId('current-user').filter({ hasText: username }).waitFor();
}

// A test file's server and browser, started before its tests (and an
// account signed up through the page when user is given) and stopped after
// them; called inside its describe. ready gets { server, base, browser,
// page, token } once they are up, for the file's own variables; the file's
// own before and after hooks run after these.
export function useServerAndBrowser({ user, password = 'secret-1' } = {}, ready = () => {}) {
  const s = {};
  before(async () => {
    s.server = await new Server().start();
    s.base = s.server.base;
    s.browser = await launchBrowser();
    s.page = s.browser.page;
    if (user) {
      await signUp(s.page, s.base, user, password);
      s.token = await storedToken(s.page);
    }
    ready(s);
  });
  after(async () => {
    if (s.browser) await s.browser.close();
    if (s.server) await s.server.stop();
  });
}

export function storedToken(page) {
  return page.evaluate(() => localStorage.getItem('access_token'));
}

// The same access token with its lifetime moved into the past, signed with
// the test server's secret.
export function expiredCopy(token) {
  const [, payload] = token.split('.');
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
  const now = Math.floor(Date.now() / 1000);
  claims.iat = now - 3600;
  claims.exp = now - 2700;
  const head = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');
  const body = Buffer.from(JSON.stringify(claims)).toString('base64url');
  const sig = createHmac('sha256', JWT_SECRET).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${sig}`;
}

// A small valid PNG (solid colour), for image uploads.
export async function pngBytes(width = 4, height = 3) {
  const zlib = await import('node:zlib');
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0)]);
  for (let x = 0; x < width; x++) row.set([15, 118, 110], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
