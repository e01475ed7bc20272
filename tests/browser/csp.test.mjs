// The built client under a strict Content-Security-Policy: no inline script,
// no eval, no style sheet from elsewhere. The policy is added to every page
// load here, so a client change that needs more fails even where the server
// sends none.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { pngBytes, signUp, storedToken, useServerAndBrowser } from './harness.mjs';

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; base-uri 'self'";

describe('strict content security policy', () => {
  let server;
  let browser;
  let page;
  let base;

  useServerAndBrowser({}, (s) => ({ server, browser, page, base } = s));

  before(async () => {
    await page.route(
      (url) => !url.pathname.startsWith('/api/') && !url.pathname.startsWith('/assets/'),
      async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, headers: { ...res.headers(), 'content-security-policy': POLICY } });
      },
    );
    // Init scripts run outside the page's policy: they only record what it blocks.
    await page.addInitScript(() => {
      window.__blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__blocked.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
  });

  const blocked = () => page.evaluate(() => window.__blocked);

  test('the start page holds no inline script', async () => {
    const res = await server.api('GET', '/');
    assert.equal(res.status, 200);
    const scripts = [...res.text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.ok(scripts.length > 0);
    for (const [, attrs, body] of scripts) {
      assert.match(attrs, /\bsrc="\/assets\//);
      assert.equal(body.trim(), '');
    }
    assert.doesNotMatch(res.text, /\son[a-z]+=/i, 'no inline event handler');
  });

  test('every page works with nothing blocked', async () => {
    await signUp(page, base, 'strict', 'secret-1');
    assert.deepEqual(await blocked(), []);

    // A note with a picture, shown by the view and the editor's live preview
    // (the Markdown module is a chunk of its own, loaded on demand).
    const token = await storedToken(page);
    const { path } = await server.upload(token, 'pics', 'dot.png', await pngBytes());
    const body = `# Heading\n\n**bold** and ![dot](/api/files/download?path=${path}&inline=1)\n`;
    const created = await server.api('POST', '/api/notes', { token, body: { title: 'Strict', body } });
    const id = created.json.note.id;
    await page.goto(`${base}/notes/${id}`);
    await page.getByTestId('note-body').locator('h1', { hasText: 'Heading' }).waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=note-body] img')?.naturalWidth === 4);
    assert.deepEqual(await blocked(), []);

    await page.goto(`${base}/notes/${id}/edit`);
    await page.getByRole('radio', { name: '分栏' }).click();
    await page.getByTestId('preview').locator('strong', { hasText: 'bold' }).waitFor();
    assert.deepEqual(await blocked(), []);

    await page.goto(`${base}/files?path=pics`);
    await page.getByTestId('entry-name').filter({ hasText: 'dot.png' }).waitFor();
    await page.getByRole('button', { name: '新建文件夹' }).click();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    assert.deepEqual(await blocked(), []);

    await page.goto(`${base}/admin/users`);
    await page.getByTestId('user-row').first().waitFor();
    await page.goto(`${base}/reset-password?token=x`);
    await page.locator('#new-password').waitFor();
    assert.deepEqual(await blocked(), []);
    assert.deepEqual(browser.pageErrors, []);
  });
});
