// The administrator's account routes.
import { api } from './api.js';

const userPath = (id) => `/api/admin/users/${encodeURIComponent(id)}`;

// Answers { users: [...] }.
export function listUsers() {
  return api.get('/api/admin/users');
}

// patch holds only the changed member ({ role } or { disabled }); answers { user }.
export function updateUser(id, patch) {
  return api.patch(userPath(id), patch);
}

// { username, email, password, role } → 201 { user }.
export function createUser(account) {
  return api.post('/api/admin/users', account);
}

// { mailed: true } or { temporary_password } (shown once).
export function resetUserPassword(id) {
  return api.post(`${userPath(id)}/reset-password`, {});
}

export function deleteUser(id) {
  return api.del(userPath(id));
}

// { usage: [{ user_id, bytes, files, notes }] }.
export function storageUsage() {
  return api.get('/api/admin/usage');
}
