// Files in the browser: several uploads with progress, drag and drop,
// folders, download, delete, and names that must show as plain text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { before, describe, test } from 'node:test';
import { storedToken, useServerAndBrowser } from './harness.mjs';

describe('files', () => {
  let server;
  let browser;
  let page;
  let base;

  useServerAndBrowser({ user: 'keeper' }, (s) => ({ server, browser, page, base } = s));

  before(async () => {
    await page.getByRole('link', { name: '文件' }).click();
    await page.waitForURL(`${base}/files`);
    await page.getByText('这个文件夹是空的').waitFor();
  });

  const names = () => page.getByTestId('entry-name').allInnerTexts();

  test('several files upload at once with progress per file', async () => {
    const big = Buffer.alloc(3 * 1024 * 1024, 7);
    // Slow the upload down so the progress is seen between start and end.
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 0,
      downloadThroughput: -1,
      uploadThroughput: 1024 * 1024,
    });
    const progressSeen = page.waitForFunction(() =>
      [...document.querySelectorAll('[role=progressbar]')].some((b) => {
        const v = Number(b.getAttribute('aria-valuenow'));
        return v > 0 && v < 100;
      }),
    );
    await page.getByTestId('upload-input').setInputFiles([
      { name: 'big.bin', mimeType: 'application/octet-stream', buffer: big },
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('plain text\n') },
      { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('not really a jpeg') },
    ]);
    assert.equal(await page.getByTestId('upload-item').count(), 3);
    await progressSeen;
    await page.getByText('上传完成').waitFor({ timeout: 60_000 });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();

    const bytes = await page.getByTestId('upload-bytes').allInnerTexts();
    assert.deepEqual(bytes.sort(), ['11 B / 11 B', '17 B / 17 B', '3.0 MB / 3.0 MB'].sort());
    await page.getByTestId('entry-name').filter({ hasText: 'big.bin' }).waitFor();
    assert.deepEqual(await names(), ['big.bin', 'notes.txt', 'photo.jpg']);
    await page.getByRole('button', { name: '清除已完成' }).click();
    assert.equal(await page.getByTestId('upload-item').count(), 0);
  });

  test('a folder is made with the dialog; bad names are refused', async () => {
    await page.getByRole('button', { name: '新建文件夹' }).click();
    const dialog = page.getByRole('dialog', { name: '新建文件夹' });
    await dialog.waitFor();
    // Escape closes without a request.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    const posts = [];
    page.on('request', (r) => r.url().endsWith('/api/files/mkdir') && posts.push(r.postData()));
    await page.getByRole('button', { name: '新建文件夹' }).click();
    for (const [bad, message] of [
      ['a/b', '不能包含'],
      ['..', '不能是'],
      ['x'.repeat(101), '不能超过 100'],
      ['   ', '请输入'],
    ]) {
      await dialog.getByLabel('文件夹名称').fill(bad);
      await dialog.getByLabel('文件夹名称').press('Enter');
      await dialog.getByRole('alert').filter({ hasText: message }).waitFor();
    }
    assert.equal(posts.length, 0);

    await dialog.getByLabel('文件夹名称').fill('项目 资料');
    await dialog.getByLabel('文件夹名称').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await page.getByTestId('entry-name').filter({ hasText: '项目 资料' }).waitFor();
    assert.deepEqual(posts.map((p) => JSON.parse(p)), [{ path: '项目 资料' }]);
    // Folders come first.
    assert.equal((await names())[0], '项目 资料');
  });

  test('opening a folder, uploading into it by drag and drop, and the path bar', async () => {
    await page.getByRole('link', { name: '项目 资料' }).first().click();
    await page.waitForURL((u) => u.pathname === '/files' && u.searchParams.get('path') === '项目 资料');
    await page.getByText('这个文件夹是空的').waitFor();

    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped content'], 'dropped.txt', { type: 'text/plain' }));
      const target = document.querySelector('.files-page');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      }
    });
    await page.getByTestId('entry-name').filter({ hasText: 'dropped.txt' }).waitFor();
    const listed = await server.api('GET', `/api/files/list?path=${encodeURIComponent('项目 资料')}`, { token: await storedToken(page) });
    assert.deepEqual(
      listed.json.entries.map((e) => e.name),
      ['dropped.txt'],
    );

    await page.locator('.pathbar').getByRole('link', { name: '我的文件' }).click();
    await page.waitForURL(`${base}/files`);
    await page.getByTestId('entry-name').filter({ hasText: 'big.bin' }).waitFor();
  });

  test('a file downloads with its content', async () => {
    const row = page.getByTestId('file-row').filter({ hasText: 'notes.txt' });
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: /下载/ }).click()]);
    assert.equal(download.suggestedFilename(), 'notes.txt');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'plain text\n');
  });

  test('deleting asks first and removes the entry', async () => {
    const row = page.getByTestId('file-row').filter({ hasText: 'photo.jpg' });
    await row.getByRole('button', { name: /删除/ }).click();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.ok((await names()).includes('photo.jpg'));

    await row.getByRole('button', { name: /删除/ }).click();
    const deleted = page.waitForResponse((r) => r.url().includes('/api/files/delete'));
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    const res = await deleted;
    assert.equal(res.status(), 200);
    assert.equal(new URL(res.url()).searchParams.get('path'), 'photo.jpg');
    await page.getByTestId('entry-name').filter({ hasText: 'photo.jpg' }).waitFor({ state: 'detached' });
  });

  test('names with quotes, angle brackets and other letters show as text', async () => {
    const token = await storedToken(page);
    // Browsers write a double quote in an uploaded file's name as %22, so
    // the quoted name is a folder.
    const folder = `quote"d 'name'`;
    const res = await server.api('POST', '/api/files/mkdir', { token, body: { path: folder } });
    assert.equal(res.status, 201);
    const files = ['<b>bold.txt', '<img src=x onerror=window.__xss=1>.txt', '报告 – Überblick ü.txt'];
    for (const name of files) await server.upload(token, '', name, 'x');
    const odd = [folder, ...files];
    await page.reload();
    for (const name of odd) await page.getByTestId('entry-name').filter({ hasText: name }).waitFor();
    const report = await page.locator('.entries').evaluate((el) => ({
      xss: window.__xss ?? null,
      markup: el.querySelectorAll('tbody b, tbody img').length,
    }));
    assert.deepEqual(report, { xss: null, markup: 0 });
    const shown = await names();
    for (const name of odd) assert.ok(shown.includes(name), name);

    // Deleting one of them names it exactly.
    const row = page.getByTestId('file-row').filter({ hasText: '<b>bold.txt' });
    await row.getByRole('button', { name: /删除/ }).click();
    await page.getByRole('dialog').getByText('确定要删除“<b>bold.txt”吗？', { exact: false }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await row.waitFor({ state: 'detached' });
  });

  test('no script errors on any page', () => {
    assert.deepEqual(browser.pageErrors, []);
  });

  test('the content security policy blocks nothing the pages use', () => {
    assert.deepEqual(browser.cspViolations, []);
  });
});
