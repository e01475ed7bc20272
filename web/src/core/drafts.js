// Unsaved note edits kept in the browser until the server has them, so a
// reload, a crash or an ended session loses nothing. One entry per user and
// note: { title, body, base, revision, at } (base and revision: the
// "updated_at" and ETag of the version the edit started from; at: when it
// was written, ms).
import { session } from './session.js';

const PREFIX = 'orventa.draft.';

function key(noteId) {
  const uid = session.user?.id ?? 'anon';
  return `${PREFIX}${uid}.${noteId}`;
}

export function readDraft(noteId) {
  try {
    const raw = localStorage.getItem(key(noteId));
    if (!raw) return null;
    const d = JSON.parse(raw);
    if (typeof d?.title !== 'string' || typeof d?.body !== 'string') return null;
    return d;
  } catch {
    return null;
  }
}

// False when the browser refused to store it (full or disabled storage).
export function writeDraft(noteId, draft) {
  try {
    localStorage.setItem(key(noteId), JSON.stringify({ ...draft, at: Date.now() }));
    return true;
  } catch {
    return false;
  }
}

export function dropDraft(noteId) {
  try {
    localStorage.removeItem(key(noteId));
  } catch {
    // nothing stored
  }
}
