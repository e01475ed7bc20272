// Self-service accounts and their administration in the browser: changing
// one's password ends the other sessions, the sessions list with "sign out
// everywhere else", and the administrator creating, resetting and deleting
// accounts (deletion typed out). Each test skips while the server lacks its
// route (404).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { launchBrowser, storedToken, useServerAndBrowser } from './harness.mjs';

describe('account self-service and administration', () => {
  let server;
  let browser;
  let page;
  let base;
  useServerAndBrowser({ user: 'boss' }, (s) => ({ server, browser, page, base } = s));

  // A route the server does not have answers the catch-all 404 {"error": "not found"}
  // (a missing record has its own text, "user not found").
  const missing = async (method, path, token) => {
    const res = await server.api(method, path, { token, body: method === 'GET' ? undefined : {} });
    return res.status === 404 && res.json?.error === 'not found';
  };

  async function apiLogin(username, password) {
    const res = await server.api('POST', '/api/auth/login', { body: { username, password } });
    assert.equal(res.status, 200, res.text);
    return res.json.access_token;
  }

  test('sessions list, and signing out everywhere else', async (t) => {
    const other = await apiLogin('boss', 'secret-1');
    if (await missing('GET', '/api/auth/sessions', other)) {
      t.skip('the server has no session list yet');
      return;
    }
    await page.goto(`${base}/account`);
    const rows = page.getByTestId('session-row');
    await rows.nth(1).waitFor();
    assert.equal(await rows.filter({ hasText: '本浏览器' }).count(), 1);
    await page.getByRole('button', { name: '退出其他所有设备' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '全部退出' }).click();
    await page.getByRole('button', { name: '退出其他所有设备' }).waitFor({ state: 'detached' });
    assert.equal(await rows.count(), 1);
    // The other session cannot be renewed any more; this one still works.
    // (Asked without the browser's cookie, so no row is marked current here.)
    const listed = await server.api('GET', '/api/auth/sessions', { token: await storedToken(page) });
    assert.equal(listed.status, 200);
    assert.equal(listed.json.sessions.length, 1);
    assert.equal(await rows.filter({ hasText: '本浏览器' }).count(), 1);
  });

  test('changing the password: a wrong current one is refused in Chinese, a right one ends other sessions', async (t) => {
    if (await missing('POST', '/api/auth/password', await storedToken(page))) {
      t.skip('the server has no password change yet');
      return;
    }
    const other = await apiLogin('boss', 'secret-1');
    await page.goto(`${base}/account`);
    await page.locator('#pw-current').fill('not-it');
    await page.locator('#pw-new').fill('secret-2');
    await page.locator('#pw-again').fill('secret-2');
    await page.getByRole('button', { name: '修改密码' }).click();
    const alert = page.getByRole('alert').filter({ hasText: '当前密码不正确' });
    await alert.waitFor();
    assert.match(await alert.getAttribute('title'), /current password is incorrect/);

    await page.locator('#pw-current').fill('secret-1');
    await page.getByRole('button', { name: '修改密码' }).click();
    await page.getByText('密码已修改').waitFor();
    // This browser carries on with its fresh tokens; the other session ended.
    assert.equal((await server.api('GET', '/api/auth/me', { token: await storedToken(page) })).status, 200);
    assert.equal((await server.api('GET', '/api/auth/me', { token: other })).status, 401);
    await page.goto(`${base}/notes`);
    await page.getByTestId('notes-count').waitFor();
    await apiLogin('boss', 'secret-2');
  });

  test('the administrator creates, resets and deletes an account', async (t) => {
    const token = await storedToken(page);
    if (await missing('POST', '/api/admin/users', token)) {
      t.skip('the server has no account creation yet');
      return;
    }
    await page.goto(`${base}/admin/users`);
    await page.getByTestId('user-row').first().waitFor();
    await page.getByRole('button', { name: '新建用户' }).click();
    const dialog = page.getByRole('dialog');
    await page.locator('#new-username').fill('newbie');
    await page.locator('#new-email').fill('newbie@example.com');
    await page.locator('#new-password').fill('first-pass');
    const created = page.waitForResponse((r) => r.url().endsWith('/api/admin/users') && r.request().method() === 'POST');
    await dialog.getByRole('button', { name: '创建' }).click();
    assert.equal((await created).status(), 201);
    await page.getByTestId('user-name').filter({ hasText: 'newbie' }).waitFor();
    await apiLogin('newbie', 'first-pass');

    // A name that exists is refused in Chinese.
    await page.getByRole('button', { name: '新建用户' }).click();
    await page.locator('#new-username').fill('newbie');
    await page.locator('#new-email').fill('newbie2@example.com');
    await page.locator('#new-password').fill('first-pass');
    await dialog.getByRole('button', { name: '创建' }).click();
    await dialog.getByRole('alert').filter({ hasText: '用户名或邮箱已被使用' }).waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();

    if (!(await missing('POST', '/api/admin/users/999999/reset-password', token))) {
      const reset = page.waitForResponse((r) => r.url().includes('/reset-password'));
      await page.getByRole('button', { name: '重置 newbie 的密码' }).click();
      const answer = await (await reset).json();
      if (answer.temporary_password) {
        assert.equal(await page.getByTestId('temporary-password').innerText(), answer.temporary_password);
        await page.getByRole('button', { name: '我已记下' }).click();
        // The one-time password leads straight to the password change.
        const other = await launchBrowser();
        try {
          await other.page.goto(`${base}/login`);
          await other.page.locator('#login-username').fill('newbie');
          await other.page.locator('#login-password').fill(answer.temporary_password);
          await other.page.locator('#login-password').press('Enter');
          await other.page.waitForURL(/\/account/);
          await other.page.getByTestId('must-change').waitFor();
        } finally {
          await other.close();
        }
      } else {
        assert.equal(answer.mailed, true);
        await page.getByRole('status').filter({ hasText: '重置密码的链接' }).waitFor();
      }
    }

    if (!(await missing('GET', '/api/admin/usage', token))) {
      await page.reload();
      await page.getByTestId('user-usage').first().waitFor();
    }

    if (!(await missing('DELETE', '/api/admin/users/999999', token))) {
      await page.getByRole('button', { name: '删除 newbie' }).click();
      const confirm = dialog.getByRole('button', { name: '永久删除' });
      assert.ok(await confirm.isDisabled());
      await page.locator('#remove-confirm').fill('newbi');
      assert.ok(await confirm.isDisabled());
      await page.locator('#remove-confirm').fill('newbie');
      const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE');
      await confirm.click();
      assert.equal((await deleted).status(), 204);
      await page.getByTestId('user-name').filter({ hasText: 'newbie' }).waitFor({ state: 'detached' });
      const users = await server.api('GET', '/api/admin/users', { token: await storedToken(page) });
      assert.ok(!users.json.users.some((u) => u.username === 'newbie'));
    }
  });

  test('no script errors on any page', () => {
    assert.deepEqual(browser.pageErrors, []);
  });
});
