// The administrator's account routes.
import { api } from './api.js';

// Answers { users: [...] }.
export function listUsers() {
  return api.get('/api/admin/users');
}

// patch holds only the changed member ({ role } or { disabled }); answers { user }.
export function updateUser(id, patch) {
  return api.patch(`/api/admin/users/${encodeURIComponent(id)}`, patch);
}
