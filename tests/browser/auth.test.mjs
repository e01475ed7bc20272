// Accounts in the browser: the first sign-up becomes administrator, sign
// out and in, page guards, the administrator disabling an account, and the
// session refresh when the access token is gone or expired.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expiredCopy, launchBrowser, signIn, signUp, storedToken, useServerAndBrowser } from './harness.mjs';

describe('accounts and sessions', () => {
  let server;
  let browser;
  let page;
  let base;

  useServerAndBrowser({}, (s) => ({ server, browser, page, base } = s));

  test('a signed-out visitor is sent to the sign-in page', async () => {
    for (const target of ['/', '/notes', '/notes/12', '/files?path=x', '/admin/users']) {
      await page.goto(base + target);
      await page.waitForURL(`${base}/login`);
    }
    await page.getByRole('heading', { name: 'Orventa' }).waitFor();
  });

  test('the first account signs up and becomes administrator', async () => {
    await signUp(page, base, 'alice', 'secret-1');
    assert.ok(await storedToken(page), 'access token stored under "access_token"');
    await page.getByRole('link', { name: '用户管理' }).waitFor();
  });

  test('register form checks its fields before sending', async () => {
    const sent = [];
    const onRequest = (r) => r.url().includes('/api/auth/register') && sent.push(r);
    const ctx = await launchBrowser();
    try {
      ctx.page.on('request', onRequest);
      await ctx.page.goto(`${base}/login`);
      await ctx.page.getByRole('tab', { name: '注册' }).click();
      await ctx.page.locator('#reg-username').fill('ab');
      await ctx.page.locator('#reg-email').fill('not an email@x.y');
      await ctx.page.locator('#reg-password').fill('12345');
      await ctx.page.locator('#reg-password').press('Enter');
      await ctx.page.getByText('用户名至少 3 个字符').waitFor();
      await ctx.page.getByText('请输入有效的邮箱地址').waitFor();
      await ctx.page.getByText('密码至少 6 个字符').waitFor();
      assert.equal(sent.length, 0);
    } finally {
      await ctx.close();
    }
  });

  test('forgotten password and reset pages', async () => {
    const ctx = await launchBrowser();
    try {
      const p = ctx.page;
      await p.goto(`${base}/login`);
      await p.getByRole('tab', { name: '忘记密码' }).click();
      await p.locator('#forgot-email').fill('nobody@example.com');
      const asked = p.waitForRequest((r) => r.url().endsWith('/api/auth/forgot-password'));
      await p.locator('#forgot-email').press('Enter');
      assert.deepEqual(JSON.parse((await asked).postData()), { email: 'nobody@example.com' });
      await p.getByRole('status').filter({ hasText: '重置密码的邮件已在路上' }).waitFor();

      // Without a token nothing is sent.
      const resets = [];
      p.on('request', (r) => r.url().endsWith('/api/auth/reset-password') && resets.push(r.postData()));
      await p.goto(`${base}/reset-password`);
      await p.getByRole('alert').filter({ hasText: '缺少令牌' }).first().waitFor();
      await p.locator('#new-password').fill('new-secret');
      await p.locator('#confirm-password').fill('new-secret');
      await p.locator('#confirm-password').press('Enter');
      assert.equal(resets.length, 0);

      await p.goto(`${base}/reset-password?token=${'0'.repeat(64)}`);
      await p.locator('#new-password').fill('new-secret');
      await p.locator('#confirm-password').fill('other-secret');
      await p.locator('#confirm-password').press('Enter');
      await p.getByText('两次输入的密码不一致').waitFor();
      assert.equal(resets.length, 0);
      await p.locator('#confirm-password').fill('new-secret');
      await p.locator('#confirm-password').press('Enter');
      await p.getByRole('alert').filter({ hasText: '重置链接无效或已过期' }).waitFor();
      assert.deepEqual(JSON.parse(resets[0]), { token: '0'.repeat(64), password: 'new-secret' });
    } finally {
      await ctx.close();
    }
  });

  test('reloading a page while signed in shows no signed-out content', async () => {
    await page.addInitScript(() => {
      window.__sawLogin = false;
      new MutationObserver(() => {
        if (document.querySelector('.auth-screen')) window.__sawLogin = true;
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(`${base}/notes`);
    await page.getByRole('heading', { name: '笔记', exact: true }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: '笔记', exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__sawLogin), false);
    assert.equal(new URL(page.url()).pathname, '/notes');
  });

  test('sign out, then sign in again', async () => {
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.waitForURL(`${base}/login`);
    assert.equal(await storedToken(page), null);
    // The session cookies are gone too: protected pages lead back here.
    await page.goto(`${base}/files`);
    await page.waitForURL(`${base}/login`);

    await page.locator('#login-username').fill('alice');
    await page.locator('#login-password').fill('wrong-password');
    await page.locator('#login-password').press('Enter');
    await page.getByRole('alert').filter({ hasText: '用户名或密码错误' }).waitFor();

    await signIn(page, base, 'alice', 'secret-1');
  });

  test('direct loads of page addresses work', async () => {
    const token = await storedToken(page);
    await server.upload(token, 'x', 'inside-x.txt', 'hello');
    let note;
    do {
      const res = await server.api('POST', '/api/notes', { token, body: { title: 'Direct load', body: '' } });
      assert.equal(res.status, 201);
      note = res.json.note;
    } while (note.id < 12);
    assert.equal(note.id, 12);

    await page.goto(`${base}/notes/12`);
    await page.getByRole('heading', { name: 'Direct load' }).waitFor();

    await page.goto(`${base}/files?path=x`);
    await page.getByTestId('entry-name').filter({ hasText: 'inside-x.txt' }).waitFor();
    await page.locator('.crumb.current').filter({ hasText: 'x' }).waitFor();
  });

  test('a removed access token is refreshed once and the request repeated', async () => {
    await page.goto(`${base}/notes`);
    await page.getByRole('heading', { name: '笔记', exact: true }).waitFor();
    const old = await storedToken(page);
    await page.evaluate(() => localStorage.removeItem('access_token'));
    await browser.context.clearCookies({ name: 'access_token' });

    const seen = await recordApi(page, async () => {
      await page.getByRole('link', { name: '文件' }).click();
      await page.getByTestId('entry-name').filter({ hasText: 'x' }).waitFor();
    });
    assertRefreshedOnce(seen, '/api/files/list');
    const fresh = await storedToken(page);
    assert.ok(fresh && fresh !== old);
    assert.equal(seen.find((r) => r.path === '/api/files/list' && r.status === 200).authorization, `Bearer ${fresh}`);
  });

  test('an expired access token is refreshed once and the request repeated', async () => {
    await page.goto(`${base}/notes`);
    await page.getByRole('heading', { name: '笔记', exact: true }).waitFor();
    const expired = expiredCopy(await storedToken(page));
    await page.evaluate((t) => localStorage.setItem('access_token', t), expired);
    await browser.context.clearCookies({ name: 'access_token' });

    const seen = await recordApi(page, async () => {
      await page.getByRole('link', { name: '文件' }).click();
      await page.getByTestId('entry-name').filter({ hasText: 'x' }).waitFor();
    });
    assertRefreshedOnce(seen, '/api/files/list');
    assert.equal(seen[0].authorization, `Bearer ${expired}`);
    assert.notEqual(await storedToken(page), expired);
  });

  test('when the refresh fails the token is dropped and the sign-in page loads', async () => {
    await page.goto(`${base}/notes`);
    await page.getByRole('heading', { name: '笔记', exact: true }).waitFor();
    await page.evaluate(() => localStorage.setItem('access_token', 'not-a-token'));
    await browser.context.clearCookies();

    const seen = await recordApi(page, async () => {
      await page.getByRole('link', { name: '文件' }).click();
      await page.waitForURL(`${base}/login`);
    });
    assert.equal(seen.filter((r) => r.path === '/api/auth/refresh').length, 1);
    assert.equal(await storedToken(page), null);
    await signIn(page, base, 'alice', 'secret-1');
  });

  test('a normal user has no user management', async () => {
    await server.register('bob', 'secret-2');
    const other = await launchBrowser();
    try {
      await signIn(other.page, base, 'bob', 'secret-2');
      assert.equal(await other.page.getByRole('link', { name: '用户管理' }).count(), 0);
      await other.page.goto(`${base}/admin/users`);
      await other.page.waitForURL(`${base}/notes`);
    } finally {
      await other.close();
    }
  });

  test('the administrator disables an account, which then cannot sign in', async () => {
    await page.goto(`${base}/admin/users`);
    const own = page.getByTestId('user-row').filter({ hasText: 'alice' });
    assert.equal(await own.getByRole('switch').isDisabled(), true, 'own row is locked');
    assert.equal(await own.getByRole('combobox').isDisabled(), true);

    const row = page.getByTestId('user-row').filter({ hasText: 'bob' });
    const patches = [];
    page.on('request', (r) => {
      if (r.method() === 'PATCH') patches.push({ url: r.url(), body: JSON.parse(r.postData()) });
    });
    // Each change sends only the changed member.
    await row.getByRole('combobox').selectOption('admin');
    await page.getByRole('status').filter({ hasText: '已将 bob 设为管理员' }).waitFor();
    await row.getByRole('combobox').selectOption('user');
    await page.getByRole('status').filter({ hasText: '已将 bob 设为普通用户' }).waitFor();
    await row.getByRole('switch').uncheck();
    await row.getByText('已停用').waitFor();
    assert.deepEqual(
      patches.map((p) => p.body),
      [{ role: 'admin' }, { role: 'user' }, { disabled: true }],
    );
    for (const p of patches) assert.match(p.url, /\/api\/admin\/users\/\d+$/);

    const other = await launchBrowser();
    try {
      await other.page.goto(`${base}/login`);
      await other.page.locator('#login-username').fill('bob');
      await other.page.locator('#login-password').fill('secret-2');
      await other.page.locator('#login-password').press('Enter');
      await other.page.getByRole('alert').filter({ hasText: '用户名或密码错误' }).waitFor();
      assert.equal(new URL(other.page.url()).pathname, '/login');
    } finally {
      await other.close();
    }

    // The change holds after a reload: the row shows what the server stored.
    await page.reload();
    await page.getByTestId('user-row').filter({ hasText: 'bob' }).getByText('已停用').waitFor();
  });

  test('the pages run no inline script and name their framing and script rules', async () => {
    // A browser of its own: the refusal below is reported on its console.
    const other = await launchBrowser();
    try {
      const res = await other.page.goto(`${base}/login`);
      assert.equal(res.headers()['x-frame-options'], 'DENY');
      const csp = res.headers()['content-security-policy'];
      assert.match(csp, /script-src 'self'(;|$)/);
      assert.match(csp, /frame-ancestors 'none'/);
      await other.page.getByRole('heading', { name: 'Orventa' }).waitFor();
      const ran = await other.page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.appendChild(s);
        return window.__inlineRan === true;
      });
      assert.equal(ran, false);
    } finally {
      await other.close();
    }
  });

  test('no script errors on any page', () => {
    assert.deepEqual(browser.pageErrors, []);
  });

  test('the content security policy blocks nothing the pages use', () => {
    assert.deepEqual(browser.cspViolations, []);
  });
});

// Records the API requests made while fn runs: path, status, the
// Authorization header and the body.
async function recordApi(page, fn) {
  const seen = [];
  const onResponse = (res) => {
    const req = res.request();
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/')) return;
    seen.push({ path: url.pathname, status: res.status(), authorization: req.headers().authorization, body: req.postData() });
  };
  page.on('response', onResponse);
  try {
    await fn();
  } finally {
    page.off('response', onResponse);
  }
  return seen;
}

function assertRefreshedOnce(seen, path) {
  const calls = seen.filter((r) => r.path === path);
  const refreshes = seen.filter((r) => r.path === '/api/auth/refresh');
  assert.equal(refreshes.length, 1, JSON.stringify(seen));
  assert.equal(refreshes[0].status, 200);
  assert.equal(refreshes[0].body, '{}');
  assert.deepEqual(
    calls.map((r) => r.status),
    [401, 200],
    JSON.stringify(seen),
  );
}
