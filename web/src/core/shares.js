// Share links: the owner's side (make, list, revoke) and the visitor's
// (a shared file or folder, opened by the link's token without an account).
import { ApiError, api, buildUrl } from './api.js';
import { translate } from './errors.js';

// expiresAt: ms since the epoch, or null for a link that does not expire.
// Answers { share: { id, path, token, url, expires_at, has_password, created_at } }.
export function createShare({ path, expiresAt = null, password = '' }) {
  const body = { path };
  if (expiresAt) body.expires_at = expiresAt;
  if (password) body.password = password;
  return api.post('/api/shares', body);
}

// Answers { shares: [...] }, the caller's own.
export function listShares() {
  return api.get('/api/shares');
}

export function revokeShare(id) {
  return api.del(`/api/shares/${encodeURIComponent(id)}`);
}

// The address to hand out. The server gives it with its public address;
// without one the link is on this page's origin.
export function shareLink(share) {
  const url = typeof share?.url === 'string' ? share.url : '';
  if (/^https?:\/\//i.test(url)) return url;
  if (url.startsWith('/')) return `${location.origin}${url}`;
  return share?.token ? `${location.origin}/s/${share.token}` : '';
}

// ---- the visitor's side ------------------------------------------------------

const base = (token) => `/api/public/shares/${encodeURIComponent(token)}`;

// Answers { name, is_dir, size, entries }; path picks a folder below a
// shared folder. A password-protected share answers 401 without ticket.
export function openShare(token, { path = '', ticket = '' } = {}) {
  return api.get(base(token), { path: path || undefined, ticket: ticket || undefined });
}

// The ticket of an unlocked share lasts as long as this tab (and the
// ticket's own lifetime); '' forgets it.
const TICKET_KEY = (token) => `share_ticket:${token}`;
export function ticketFor(token) {
  try {
    return sessionStorage.getItem(TICKET_KEY(token)) ?? '';
  } catch {
    return '';
  }
}
export function rememberTicket(token, ticket) {
  try {
    if (ticket) sessionStorage.setItem(TICKET_KEY(token), ticket);
    else sessionStorage.removeItem(TICKET_KEY(token));
  } catch {
    // the ticket then lasts for this page only
  }
}

// Answers { ticket } for a right password.
export function unlockShare(token, password) {
  return api.post(`${base(token)}/unlock`, { password });
}

export function shareFileUrl(token, { path = '', ticket = '' } = {}) {
  return buildUrl(`${base(token)}/download`, { path: path || undefined, ticket: ticket || undefined });
}

export function shareArchiveUrl(token, { path = '', ticket = '' } = {}) {
  return buildUrl(`${base(token)}/archive`, { path: path || undefined, ticket: ticket || undefined });
}

// How much of a text file the preview shows.
const TEXT_PREVIEW_BYTES = 256 * 1024;

// The preview's source for the files of one share (see ownFiles in
// files.js): the download route serves ranges, so players use it directly.
// Text is sent to visitors as an attachment, which a frame would not show,
// so the preview reads its start instead.
export function shareFiles(token, ticket) {
  const url = (item) => shareFileUrl(token, { path: item.path, ticket });
  return {
    fileUrl: url,
    streamUrl: async (item) => url(item),
    readText: async (item) => {
      const res = await fetch(url(item), { headers: { Range: `bytes=0-${TEXT_PREVIEW_BYTES - 1}` } });
      if (!res.ok) {
        const data = await res.json().catch(() => null);
        throw new ApiError(res.status, translate(res.status, data?.error), { detail: data?.error ?? '' });
      }
      const text = await res.text();
      const total = Number((res.headers.get('Content-Range') || '').split('/')[1]);
      return total > TEXT_PREVIEW_BYTES ? `${text}\n…` : text;
    },
  };
}
