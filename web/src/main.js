import { createApp } from 'vue';
import App from './App.vue';
import { router } from './core/router.js';
import { followSession } from './core/session.js';
import './styles/base.css';
// Colours before the first paint.
import './core/theme.js';
// Shared by every page: part of the core bundle, not a chunk of its own.
import './core/format.js';

followSession(router);

createApp(App).use(router).mount('#app');
