// The account routes: sign-in, registration, password reset and the
// session's own calls.
import { api } from './api.js';

// Whether the sign-in page may offer registration.
export async function registrationOpen() {
  const data = await api.get('/api/auth/registration');
  return data.allowed === true;
}

// The session answers ({ access_token, user }) of sign-in and registration.
export function login(username, password) {
  return api.post('/api/auth/login', { username, password });
}

export function register({ username, email, password }) {
  return api.post('/api/auth/register', { username, email, password });
}

export function forgotPassword(email) {
  return api.post('/api/auth/forgot-password', { email });
}

export function resetPassword(token, password) {
  return api.post('/api/auth/reset-password', { token, password });
}

// The signed-in user ({ user }). Like any call, an expired access token is
// renewed first, which also renews its cookie. quiet: see request().
export function fetchMe({ quiet = false } = {}) {
  return api.get('/api/auth/me', undefined, { quiet });
}

export function logout() {
  return api.post('/api/auth/logout', {});
}

// Answers like login ({ access_token, user }): every other session ends.
export function changePassword(currentPassword, newPassword) {
  return api.post('/api/auth/password', { current_password: currentPassword, new_password: newPassword });
}

// { must_change }: set after an administrator gave the account a one-time
// password.
export function passwordStatus() {
  return api.get('/api/auth/password-status');
}

// { sessions: [{ id, created_at, last_used_at, user_agent, current }] }.
export function listSessions() {
  return api.get('/api/auth/sessions');
}

export function endSession(id) {
  return api.del(`/api/auth/sessions/${encodeURIComponent(id)}`);
}
