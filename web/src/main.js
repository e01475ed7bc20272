import { createApp } from 'vue';
import App from './App.vue';
import { router } from './core/router.js';
import { setSessionHooks } from './core/api.js';
import { session } from './core/session.js';
import './styles/base.css';
// Shared by every page: part of the core bundle, not a chunk of its own.
import './core/format.js';

setSessionHooks({
  onUser(user) {
    session.user = user;
  },
  // The session could not be renewed: back to the sign-in page.
  onSessionEnded() {
    session.user = null;
    if (!router.currentRoute.value.meta.public) router.replace('/login');
  },
});

createApp(App).use(router).mount('#app');
