// Page addresses of the client (browser history). Every page is its own
// lazily loaded module.
import { createRouter, createWebHistory } from 'vue-router';
import { loadUser, mustChangePassword, session } from './session.js';

const routes = [
  { path: '/login', name: 'login', component: () => import('../pages/LoginPage.vue'), meta: { public: true, title: '登录' } },
  {
    path: '/reset-password',
    name: 'reset-password',
    component: () => import('../pages/ResetPasswordPage.vue'),
    meta: { public: true, title: '重置密码' },
  },
  // A share link, for visitors with or without an account.
  {
    path: '/s/:token',
    name: 'public-share',
    component: () => import('../pages/PublicSharePage.vue'),
    meta: { public: true, title: '分享的文件' },
  },
  {
    path: '/',
    component: () => import('../pages/AppFrame.vue'),
    children: [
      { path: '', redirect: '/notes' },
      { path: 'notes', name: 'notes', component: () => import('../pages/NotesListPage.vue'), meta: { title: '笔记' } },
      { path: 'notes/:id', name: 'note', component: () => import('../pages/NoteViewPage.vue'), meta: { title: '笔记' } },
      {
        path: 'notes/:id/edit',
        name: 'note-edit',
        component: () => import('../pages/NoteEditorPage.vue'),
        meta: { title: '编辑笔记' },
      },
      { path: 'files', name: 'files', component: () => import('../pages/FilesPage.vue'), meta: { title: '文件' } },
      { path: 'photos', name: 'photos', component: () => import('../pages/PhotosPage.vue'), meta: { title: '照片' } },
      { path: 'shares', name: 'shares', component: () => import('../pages/SharesPage.vue'), meta: { title: '我的分享' } },
      { path: 'account', name: 'account', component: () => import('../pages/AccountPage.vue'), meta: { title: '账户' } },
      {
        path: 'admin/users',
        name: 'admin-users',
        component: () => import('../pages/AdminUsersPage.vue'),
        meta: { title: '用户管理', admin: true },
      },
      { path: ':rest(.*)*', redirect: '/notes' },
    ],
  },
];

export const router = createRouter({
  history: createWebHistory(),
  routes,
  scrollBehavior(to, from, saved) {
    if (saved) return saved;
    if (to.path === from.path) return false;
    return { top: 0 };
  },
});

router.beforeEach(async (to) => {
  if (to.meta.public) return true;
  const user = session.user ?? (await loadUser());
  if (!user) return { path: '/login', replace: true };
  if (to.meta.admin && user.role !== 'admin') return { path: '/notes', replace: true };
  // A one-time password from an administrator is changed before anything else.
  if (mustChangePassword.value && to.name !== 'account') return { path: '/account', query: { change: '1' }, replace: true };
  return true;
});

router.afterEach((to) => {
  const title = to.meta.title;
  document.title = title ? `${title} · Orventa` : 'Orventa';
});
