// The HTTP client of the whole app. Every call goes to /api with the
// browser's cookies and, when we hold one, the access token as a Bearer
// header. A 401 answer triggers one session refresh and one retry.
//
// Pages do not name routes: the modules beside this one do, one per domain
// (auth.js, notes.js, files.js, admin.js).

import { NETWORK_TEXT, SESSION_ENDED_TEXT, translate } from './errors.js';

const TOKEN_KEY = 'access_token';

// Routes whose 401 means "wrong input", not "session expired".
const SESSION_ROUTES = new Set([
  '/api/auth/login',
  '/api/auth/register',
  '/api/auth/refresh',
  '/api/auth/logout',
  '/api/auth/forgot-password',
  '/api/auth/reset-password',
  '/api/auth/registration',
]);

// Routes for visitors without an account (share links): a 401 there asks
// for the share's password, and the session has nothing to do with it.
const PUBLIC_PREFIX = '/api/public/';

// message: the Chinese text the pages show (errors.js); detail: the
// server's own text, for a "details" line or a title attribute.
export class ApiError extends Error {
  constructor(status, message, { sessionEnded = false, detail = '' } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.sessionEnded = sessionEnded;
    this.detail = detail;
  }
}

export function getToken() {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function setToken(token) {
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Storage may be unavailable (private mode); cookies still carry the session.
  }
}

export function clearToken() {
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // nothing stored, nothing to clear
  }
}

// Hooks the session layer installs: called with the user of a refresh
// answer, and when the session could not be renewed.
const hooks = { onUser: null, onSessionEnded: null };
export function setSessionHooks(h) {
  Object.assign(hooks, h);
}

let refreshing = null;

// Rotates the refresh token (its cookie) into a new access token. Callers
// that hit 401 at the same time share one refresh: the refresh token is
// single-use, so two parallel refreshes would end the session.
function refreshSession() {
  if (!refreshing) {
    refreshing = (async () => {
      const res = await fetch('/api/auth/refresh', {
        method: 'POST',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      });
      if (!res.ok) return false;
      const data = await res.json().catch(() => null);
      if (!data || typeof data.access_token !== 'string' || !data.access_token) return false;
      setToken(data.access_token);
      if (data.user && hooks.onUser) hooks.onUser(data.user);
      return true;
    })()
      .catch(() => false)
      .finally(() => {
        refreshing = null;
      });
  }
  return refreshing;
}

function endSession(quiet) {
  clearToken();
  if (!quiet && hooks.onSessionEnded) hooks.onSessionEnded();
}

// After a 401: true when the request may be repeated with a fresh token.
async function renew(tokenUsed, quiet) {
  if (refreshing) {
    if (await refreshing) return true;
  } else if (getToken() && getToken() !== tokenUsed) {
    // Another request refreshed the session while this one was in flight.
    return true;
  } else if (await refreshSession()) {
    return true;
  }
  endSession(quiet);
  return false;
}

export function buildUrl(path, query) {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null) params.set(k, String(v));
  }
  const qs = params.toString();
  return qs ? `${path}?${qs}` : path;
}

function authHeaders() {
  const token = getToken();
  return { token, headers: token ? { Authorization: `Bearer ${token}` } : {} };
}

function networkError() {
  return new ApiError(0, NETWORK_TEXT, { detail: navigator.onLine === false ? 'offline' : 'network error' });
}

// The error of a failed answer, in Chinese, keeping the server's text and
// the answer's data (a 409 may carry what the client needs to resolve it).
function answerError(status, data) {
  const detail = data && typeof data.error === 'string' ? data.error : '';
  const err = new ApiError(status, translate(status, detail), { detail });
  err.data = data;
  return err;
}

async function readAnswer(res) {
  const type = res.headers.get('Content-Type') || '';
  let data = null;
  if (type.includes('application/json')) {
    data = await res.json().catch(() => null);
  }
  if (!res.ok) throw answerError(res.status, data);
  return data ?? {};
}

// request('GET', '/api/notes', { query, body, quiet }): the decoded JSON
// answer, or an ApiError carrying the server's "error" text. quiet: a
// session that cannot be renewed only clears the token (the caller decides
// where to go). keepalive: the request outlives the page (sent while it
// closes). headers: more request headers; onHeaders: called with the
// headers of a successful answer.
export async function request(
  method,
  path,
  { query, body, quiet = false, keepalive = false, headers: extra, onHeaders } = {},
) {
  const url = buildUrl(path, query);
  const anonymous = path.startsWith(PUBLIC_PREFIX);
  const send = () => {
    const { token, headers } = anonymous ? { token: null, headers: {} } : authHeaders();
    Object.assign(headers, extra);
    const init = { method, headers, credentials: 'include', keepalive };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return { token, promise: fetch(url, init) };
  };

  let res;
  let sent;
  try {
    sent = send();
    res = await sent.promise;
    if (res.status === 401 && !anonymous && !SESSION_ROUTES.has(path)) {
      if (!(await renew(sent.token, quiet))) {
        throw new ApiError(401, SESSION_ENDED_TEXT, { sessionEnded: true, detail: 'session ended' });
      }
      res = await send().promise;
    }
  } catch (err) {
    if (err instanceof ApiError) throw err;
    throw networkError();
  }
  const data = await readAnswer(res);
  if (onHeaders) onHeaders(res.headers);
  return data;
}

export const api = {
  get: (path, query, opts) => request('GET', path, { ...opts, query }),
  post: (path, body, opts) => request('POST', path, { ...opts, body }),
  put: (path, body, opts) => request('PUT', path, { ...opts, body }),
  patch: (path, body, opts) => request('PATCH', path, { ...opts, body }),
  del: (path, query, opts) => request('DELETE', path, { ...opts, query }),
};

// Sends a multipart form (or, with contentType, a raw body) with POST to
// path, reporting the bytes sent as a share of size (the payload the caller
// counts, without the form around it).
// Returns { promise, abort }; the promise gives the decoded JSON answer. A
// 401 renews the session once and sends again.
export function upload(path, form, { size, onProgress, contentType } = {}) {
  let xhr = null;
  let aborted = false;

  const sendOnce = () =>
    new Promise((resolve, reject) => {
      const { token, headers } = authHeaders();
      xhr = new XMLHttpRequest();
      xhr.open('POST', path);
      xhr.withCredentials = true;
      for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
      if (contentType) xhr.setRequestHeader('Content-Type', contentType);
      xhr.upload.onprogress = (e) => {
        if (!onProgress || !e.lengthComputable || !e.total) return;
        onProgress(Math.min(size, Math.round((e.loaded / e.total) * size)), size);
      };
      xhr.onload = () => {
        let data = null;
        try {
          data = JSON.parse(xhr.responseText);
        } catch {
          data = null;
        }
        resolve({ status: xhr.status, data, token });
      };
      xhr.onerror = () => reject(networkError());
      xhr.onabort = () => reject(new ApiError(-1, '已取消'));
      xhr.send(form);
    });

  const run = async () => {
    let answer = await sendOnce();
    if (answer.status === 401 && !aborted) {
      if (!(await renew(answer.token, false))) {
        throw new ApiError(401, SESSION_ENDED_TEXT, { sessionEnded: true, detail: 'session ended' });
      }
      if (onProgress) onProgress(0, size);
      answer = await sendOnce();
    }
    if (answer.status < 200 || answer.status >= 300) throw answerError(answer.status, answer.data);
    return answer.data ?? {};
  };

  return {
    promise: run(),
    abort: () => {
      aborted = true;
      if (xhr) xhr.abort();
    },
  };
}
