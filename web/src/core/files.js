// The routes of the user's file space.
import { api, buildUrl, upload } from './api.js';
import { fetchMe } from './auth.js';

// Answers { entries: [{ name, path, size, is_dir, mod_time }] }.
export function listFolder(path) {
  return api.get('/api/files/list', { path });
}

export function makeFolder(path) {
  return api.post('/api/files/mkdir', { path });
}

export function deleteEntry(path) {
  return api.del('/api/files/delete', { path });
}

// Downloads are fetched by the browser itself, authenticated by the
// access-token cookie. inline: shown by the browser rather than saved.
export function downloadUrl(path, { inline = false } = {}) {
  return buildUrl('/api/files/download', { path, inline: inline ? 1 : undefined });
}

// Hands an address to the browser's own download (streamed to disk, with
// its progress), by a click on a temporary link.
export function saveUrl(url, name = '') {
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// Saves a file through the browser. The cookie must be fresh first, so the
// session is checked (and renewed) before; that check's error is thrown.
export async function startDownload(path, name) {
  await fetchMe();
  saveUrl(downloadUrl(path), name);
}

// The named files and folders as one ZIP, written by the server while the
// browser saves it; the server names the file.
export function archiveUrl(paths) {
  const params = new URLSearchParams();
  for (const p of paths) params.append('path', p);
  return `/api/files/archive?${params}`;
}

export async function startArchiveDownload(paths) {
  await fetchMe();
  saveUrl(archiveUrl(paths));
}

// Moves (a rename when the folder stays) or copies one file or folder to
// the path to. Without overwrite an existing "to" answers 409. Answers
// { path }.
export function moveEntry(from, to, { overwrite = false } = {}) {
  return api.post('/api/files/move', { from, to, overwrite });
}

export function copyEntry(from, to, { overwrite = false } = {}) {
  return api.post('/api/files/copy', { from, to, overwrite });
}

// Files and folders below path whose names hold q, newest first. Answers
// { entries } shaped as the listing's.
export function searchFiles(q, path, limit = 200) {
  return api.get('/api/files/search', { q, path: path || undefined, limit });
}

// The address a note's Markdown links to: the stored path as the upload
// answered it, written as it is; inline asks for an image to be shown
// rather than saved.
export function noteLinkUrl(path, { inline = false } = {}) {
  const url = `/api/files/download?path=${path}`;
  return inline ? `${url}&inline=1` : url;
}

// Uploads one file into folder (stored as name, else under its own name),
// with the share of the file's bytes sent so far. Returns { promise, abort };
// the promise gives the answer ({ path, size }).
export function uploadFile({ folder, file, name, onProgress }) {
  const form = new FormData();
  form.append('path', folder);
  form.append('file', file, name ?? file.name);
  return upload('/api/files/upload', form, { size: file.size, onProgress });
}

// The thumbnail of a picture or video by its path in the user's space (the
// media index keys rows by the path without a leading "/"). A thumbnail not
// made yet answers 202 and the <img> falls back to the icon.
export function thumbnailUrl(path) {
  return buildUrl('/api/files/thumbnail', { path: String(path).replace(/^\/+/, '') });
}

// Where the preview finds the signed-in user's files: the address of a file
// (inline: shown rather than saved) and a playable address for <video>.
export const ownFiles = {
  fileUrl: (item, opts) => downloadUrl(item.path, opts),
  streamUrl: async (item) => (await streamTicket(item.path)).url,
};

// A short-lived address that plays a file without the access token, so
// <video> and <audio> can seek with range requests. Answers { url }.
export function streamTicket(path) {
  return api.get('/api/files/stream-ticket', { path });
}

// One page of the user's pictures and videos, newest first. Answers
// { media: [{ id, name, path, size, kind, mod_time, thumbnail_status }],
// next_cursor ('' at the end), indexing }.
export function listMedia(cursor = '0', limit = 90) {
  return api.get('/api/files/media', { cursor, limit });
}

// ---- uploads in chunks ------------------------------------------------------
// The same description (name, folder, sizes, modification time) finds an
// unfinished session again: answers { upload_id, uploaded_chunks }.
export function initChunkUpload(desc) {
  return api.post('/api/files/upload/init', desc);
}

// Sends one chunk as the raw request body. Returns { promise, abort }.
export function uploadChunk({ uploadId, index, blob, onProgress }) {
  return upload(buildUrl('/api/files/upload/chunk', { upload_id: uploadId, chunk_index: index }), blob, {
    size: blob.size,
    onProgress,
    contentType: 'application/octet-stream',
  });
}

export function completeChunkUpload(uploadId) {
  return api.post('/api/files/upload/complete', { upload_id: uploadId });
}

export function cancelChunkUpload(uploadId) {
  return api.del('/api/files/upload/session', { upload_id: uploadId });
}
