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

export function getNote(id) {
  return api.get(notePath(id));
}

// baseUpdatedAt: the "updated_at" the text was loaded at; the server
// refuses (409) when the note changed since. Without it the save always
// lands.
export function saveNote(id, { title, body, baseUpdatedAt }, opts) {
  const payload = { title, body };
  if (baseUpdatedAt) payload.base_updated_at = baseUpdatedAt;
  return api.put(notePath(id), payload, opts);
}

export const CONFLICT = 'note changed since it was loaded';

export function isConflict(err) {
  return err?.status === 409 && err.detail === CONFLICT;
}

export function deleteNote(id) {
  return api.del(notePath(id));
}

// What the note pages show when a note could not be loaded.
export function noteLoadError(err) {
  return err.status === 404 ? '笔记不存在或已被删除。' : errorText(err);
}
