// The note routes.
import { api } from './api.js';
import { errorText } from './format.js';

const notePath = (id) => `/api/notes/${encodeURIComponent(id)}`;

export const PAGE_SIZE = 50;

// One page of the listing ({ notes: [...] }), newest change first unless
// sort names "created" or "title" (servers that do not know the parameter
// ignore it; the list page sorts what it got).
export function listNotes({ offset = 0, limit = PAGE_SIZE, sort } = {}) {
  return api.get('/api/notes', { limit, offset, sort: sort && sort !== 'updated' ? sort : undefined });
}

// Every space-separated term found as a literal piece of title or text, in
// any script; each result carries a "snippet".
export function searchNotes(q) {
  return api.get('/api/notes/search', { q, mode: 'substring' });
}

// Answers { note }.
export function createNote(title, body) {
  return api.post('/api/notes', { title, body });
}

// The answer's ETag names the version of the note it carries, finer than
// "updated_at" (whole seconds): two saves within one second differ.
function withRevision(call, opts) {
  let revision = '';
  return call({
    ...opts,
    onHeaders: (h) => {
      revision = h.get('ETag') || '';
    },
  }).then((data) => ({ ...data, revision }));
}

// Answers { note, revision } (revision: '' from a server without ETags).
export function getNote(id) {
  return withRevision((opts) => api.get(notePath(id), undefined, opts));
}

// baseUpdatedAt / baseRevision: the "updated_at" and revision the text was
// loaded at; the server refuses (409 / 412) when the note changed since.
// Without them the save always lands. Answers { note, revision }.
export function saveNote(id, { title, body, baseUpdatedAt, baseRevision }, opts) {
  const payload = { title, body };
  if (baseUpdatedAt) payload.base_updated_at = baseUpdatedAt;
  const headers = baseRevision ? { 'If-Match': baseRevision } : undefined;
  return withRevision((o) => api.put(notePath(id), payload, o), { ...opts, headers });
}

export const CONFLICT = 'note changed since it was loaded';

export function isConflict(err) {
  return (err?.status === 409 || err?.status === 412) && err.detail === CONFLICT;
}

export function deleteNote(id) {
  return api.del(notePath(id));
}

// What the note pages show when a note could not be loaded.
export function noteLoadError(err) {
  return err.status === 404 ? '笔记不存在或已被删除。' : errorText(err);
}
