// Who is signed in. The user comes from the sign-in, registration or
// refresh answers, or from GET /api/auth/me when the page was (re)loaded.
import { reactive, ref } from 'vue';
import { clearToken, setSessionHooks, setToken } from './api.js';
import { fetchMe, logout, passwordStatus } from './auth.js';

export const session = reactive({ user: null });
// True while the account signs in with a one-time password.
export const mustChangePassword = ref(false);

// Asks the server after a sign-in; a server without the route (404) or a
// failed check leaves the user where they are.
export async function checkPasswordStatus() {
  try {
    const data = await passwordStatus();
    mustChangePassword.value = data.must_change === true;
  } catch {
    mustChangePassword.value = false;
  }
  return mustChangePassword.value;
}

let pending = null;

// The signed-in user, asking the server once when we don't know yet;
// null when nobody is signed in.
export function loadUser() {
  if (session.user) return Promise.resolve(session.user);
  if (!pending) {
    pending = fetchMe({ quiet: true })
      .then(async (data) => {
        session.user = data.user ?? null;
        if (session.user) await checkPasswordStatus();
        return session.user;
      })
      .catch(() => {
        session.user = null;
        return null;
      })
      .finally(() => {
        pending = null;
      });
  }
  return pending;
}

// Takes a session answer of login, registration or refresh.
export function startSession(answer) {
  setToken(answer.access_token);
  session.user = answer.user ?? null;
}

export async function signOut() {
  try {
    await logout();
  } finally {
    clearToken();
    session.user = null;
    mustChangePassword.value = false;
  }
}

// Keeps the user in step with the HTTP client's session refreshes; when the
// session cannot be renewed, a signed-in page goes back to sign-in.
export function followSession(router) {
  setSessionHooks({
    onUser(user) {
      session.user = user;
    },
    onSessionEnded() {
      session.user = null;
      if (!router.currentRoute.value.meta.public) router.replace('/login');
    },
  });
}
