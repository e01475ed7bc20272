// Share links in the browser: the owner makes one with the dialog and sees
// it under "my shares"; a visitor without an account opens it (a folder
// with sub-folders, previews, downloads and a ZIP; a single file), enters
// the password when there is one, and finds a revoked link gone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, pngBytes, useServerAndBrowser } from './harness.mjs';

describe('share links', () => {
  let server;
  let owner;
  let visitor;
  let page;
  let base;
  let token;
  const links = {};

  const row = (name) => page.getByTestId('file-row').filter({ has: page.getByTestId('entry-name').getByText(name, { exact: true }) });

  // Makes a link for name in the current folder with the dialog.
  async function share(name, { password = '', expires = '' } = {}) {
    await row(name).getByRole('button', { name: `更多操作：${name}` }).click();
    await page.getByRole('menuitem', { name: '分享' }).click();
    const dialog = page.getByRole('dialog', { name: `分享“${name}”` });
    if (expires) await dialog.getByLabel('到期日（可不填）').fill(expires);
    if (password) await dialog.getByLabel('访问密码（可不填）').fill(password);
    const made = page.waitForResponse((r) => r.url().endsWith('/api/shares') && r.request().method() === 'POST');
    await dialog.getByRole('button', { name: '创建链接' }).click();
    const res = await made;
    assert.equal(res.status(), 201);
    const link = await dialog.getByTestId('share-link').inputValue();
    assert.match(link, /\/s\/[^/]+$/);
    await dialog.getByRole('button', { name: '复制链接' }).click();
    await dialog.getByRole('button', { name: '已复制' }).waitFor();
    await dialog.getByRole('button', { name: '完成' }).click();
    await dialog.waitFor({ state: 'detached' });
    // The link on this test server's address.
    return `${base}${new URL(link).pathname}`;
  }

  useServerAndBrowser({ user: 'sharer' }, (s) => ({ server, base, browser: owner, page, token } = s));

  before(async () => {
    await owner.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    for (const folder of ['相册', '相册/夏天', '私密']) {
      const res = await server.api('POST', '/api/files/mkdir', { token, body: { path: folder } });
      assert.equal(res.status, 201, res.text);
    }
    await server.upload(token, '相册', 'sea.png', await pngBytes(8, 6));
    await server.upload(token, '相册', 'notes.txt', 'about the sea\n');
    await server.upload(token, '相册/夏天', 'beach.txt', 'sand');
    await server.upload(token, '私密', 'diary.txt', 'dear diary');
    await server.upload(token, '', 'report.txt', 'the report');
    await page.goto(`${base}/files`);
    await row('相册').waitFor();

    links.album = await share('相册', { expires: '2099-12-31' });
    links.secret = await share('私密', { password: 'open sesame' });
    links.file = await share('report.txt');

    visitor = await launchBrowser();
  });

  after(async () => {
    if (visitor) await visitor.close();
  });

  test('my shares lists the links with their expiry and password', async () => {
    await page.getByRole('link', { name: '我的分享' }).click();
    await page.waitForURL(`${base}/shares`);
    const rows = page.getByTestId('share-row');
    await rows.first().waitFor();
    assert.deepEqual((await page.getByTestId('share-path').allInnerTexts()).sort(), ['report.txt', '相册', '私密'].sort());
    assert.match(await rows.filter({ hasText: '相册' }).innerText(), /2099/);
    assert.match(await rows.filter({ hasText: '私密' }).innerText(), /有/);
    assert.match(await rows.filter({ hasText: 'report.txt' }).innerText(), /永不过期/);
  });

  test('a visitor browses a shared folder, previews, downloads and gets a ZIP', async () => {
    const v = visitor.page;
    await v.goto(links.album);
    await v.getByTestId('shared-name').filter({ hasText: '相册' }).waitFor();
    assert.deepEqual(await v.getByTestId('entry-name').allInnerTexts(), ['夏天', 'notes.txt', 'sea.png']);

    await v.getByTestId('entry-name').getByText('sea.png').click();
    const img = v.getByTestId('preview').locator('img');
    await img.waitFor();
    await v.waitForFunction(() => document.querySelector('[data-testid=preview] img')?.naturalWidth === 8);
    await v.keyboard.press('Escape');

    const [file] = await Promise.all([
      v.waitForEvent('download'),
      v.getByTestId('shared-row').filter({ hasText: 'notes.txt' }).getByRole('button', { name: /下载/ }).click(),
    ]);
    assert.equal(file.suggestedFilename(), 'notes.txt');
    assert.equal(fs.readFileSync(await file.path(), 'utf8'), 'about the sea\n');

    await v.getByTestId('entry-name').getByText('夏天').click();
    await v.waitForURL((u) => u.searchParams.get('path') === '夏天');
    await v.getByTestId('entry-name').getByText('beach.txt').waitFor();
    const [zip] = await Promise.all([v.waitForEvent('download'), v.getByRole('button', { name: /下载全部/ }).click()]);
    assert.match(zip.suggestedFilename(), /\.zip$/);
    const bytes = fs.readFileSync(await zip.path());
    assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK');
    assert.ok(bytes.includes(Buffer.from('beach.txt')));

    // Back to the shared folder by the path bar.
    await v.locator('.pathbar').getByRole('link', { name: '相册' }).click();
    await v.getByTestId('entry-name').getByText('sea.png').waitFor();
  });

  test('a shared file shows its name and downloads', async () => {
    const v = visitor.page;
    await v.goto(links.file);
    await v.getByTestId('shared-name').filter({ hasText: 'report.txt' }).waitFor();
    const [file] = await Promise.all([v.waitForEvent('download'), v.getByTestId('shared-file').getByRole('button', { name: '下载' }).click()]);
    assert.equal(fs.readFileSync(await file.path(), 'utf8'), 'the report');
    // Text reaches visitors as an attachment: the preview reads it instead of framing it.
    await v.getByRole('button', { name: '预览' }).click();
    await v.getByTestId('preview-text').filter({ hasText: 'the report' }).waitFor();
    await v.keyboard.press('Escape');
  });

  test('a password share asks first and refuses a wrong one', async () => {
    const v = visitor.page;
    await v.goto(links.secret);
    const field = v.getByLabel('密码');
    await field.fill('wrong');
    await field.press('Enter');
    await v.getByRole('alert').filter({ hasText: '密码不正确' }).waitFor();
    assert.equal(await v.getByTestId('entry-name').count(), 0);

    await field.fill('open sesame');
    await field.press('Enter');
    await v.getByTestId('entry-name').getByText('diary.txt').waitFor();
    // The ticket lasts for the tab: a reload does not ask again.
    await v.reload();
    await v.getByTestId('entry-name').getByText('diary.txt').waitFor();
    const [file] = await Promise.all([
      v.waitForEvent('download'),
      v.getByTestId('shared-row').filter({ hasText: 'diary.txt' }).getByRole('button', { name: /下载/ }).click(),
    ]);
    assert.equal(fs.readFileSync(await file.path(), 'utf8'), 'dear diary');
  });

  test('a revoked link is gone for the visitor', async () => {
    await page.getByTestId('share-row').filter({ hasText: '相册' }).getByRole('button', { name: /撤销/ }).click();
    await page.getByRole('dialog').getByRole('button', { name: '撤销' }).click();
    await page.getByTestId('share-row').filter({ hasText: '相册' }).waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('share-row').count(), 2);

    const v = visitor.page;
    await v.goto(links.album);
    await v.getByTestId('share-missing').waitFor();
    await v.goto(`${base}/s/no-such-token`);
    await v.getByTestId('share-missing').waitFor();
  });

  test('no script errors on any page', () => {
    assert.deepEqual(owner.pageErrors, []);
    assert.deepEqual(visitor.pageErrors, []);
    assert.deepEqual(owner.cspViolations, []);
    assert.deepEqual(visitor.cspViolations, []);
  });
});
