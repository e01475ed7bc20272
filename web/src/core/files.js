// The routes of the user's file space.
import { api, buildUrl, upload } from './api.js';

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
// access-token cookie.
export function downloadUrl(path) {
  return buildUrl('/api/files/download', { path });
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
