// The note routes.
import { api } from './api.js';
import { errorText } from './format.js';

const notePath = (id) => `/api/notes/${encodeURIComponent(id)}`;

// Answers { notes: [...] }.
export function listNotes() {
  return api.get('/api/notes');
}

export function searchNotes(q) {
  return api.get('/api/notes/search', { q });
}

// Answers { note }.
export function createNote(title, body) {
  return api.post('/api/notes', { title, body });
}

export function getNote(id) {
  return api.get(notePath(id));
}

export function saveNote(id, { title, body }) {
  return api.put(notePath(id), { title, body });
}

export function deleteNote(id) {
  return api.del(notePath(id));
}

// What the note pages show when a note could not be loaded.
export function noteLoadError(err) {
  return err.status === 404 ? '笔记不存在或已被删除。' : errorText(err);
}
