// Files as pictures: the grid and list views, the full-screen preview with
// previous/next, the photos page by month, the choice on a name already
// taken, and a chunked upload that resumes after a reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pngBytes, useServerAndBrowser } from './harness.mjs';

describe('pictures and large files', () => {
  let server;
  let browser;
  let page;
  let base;
  let token;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orventa-media-'));

  // An upload as a phone's app makes it, with the capture time.
  async function uploadAt(name, when) {
    const form = new FormData();
    form.append('path', 'pics');
    form.append('modified_at', String(Date.parse(when)));
    form.append('file', new Blob([await pngBytes(6, 4)]), name);
    const res = await server.api('POST', '/api/files/upload', { token, form });
    assert.equal(res.status, 201, res.text);
  }

  const names = () => page.getByTestId('entry-name').allInnerTexts();

  useServerAndBrowser({ user: 'shooter' }, (s) => ({ server, browser, page, base, token } = s));

  before(async () => {
    await uploadAt('a.png', '2024-01-15T12:00:00Z');
    await uploadAt('b.png', '2024-03-10T12:00:00Z');
    await uploadAt('c.png', '2024-03-20T12:00:00Z');
    await page.goto(`${base}/files?path=pics`);
    await page.getByTestId('entry-name').filter({ hasText: 'c.png' }).waitFor();
  });

  after(async () => {
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  test('the grid view shows tiles and stays chosen after a reload', async () => {
    await page.getByRole('button', { name: '网格视图' }).click();
    await page.getByTestId('file-card').first().waitFor();
    assert.equal(await page.getByTestId('file-card').count(), 3);
    assert.equal(await page.getByTestId('file-row').count(), 0);
    await page.reload();
    await page.getByTestId('file-card').first().waitFor();
    await page.getByRole('button', { name: '列表视图' }).click();
    await page.getByTestId('file-row').first().waitFor();
    assert.equal(await page.getByTestId('file-card').count(), 0);
  });

  test('a picture opens full screen and steps with the arrow keys and buttons', async () => {
    await page.getByTestId('file-row').filter({ hasText: 'a.png' }).getByRole('link').click();
    const preview = page.getByTestId('preview');
    const name = preview.getByTestId('preview-name');
    assert.equal(await name.innerText(), 'a.png');
    await page.keyboard.press('ArrowRight');
    await name.filter({ hasText: 'b.png' }).waitFor();
    await preview.getByRole('button', { name: '下一个' }).click();
    await name.filter({ hasText: 'c.png' }).waitFor();
    assert.equal(await preview.getByRole('button', { name: '下一个' }).count(), 0);
    await page.keyboard.press('ArrowLeft');
    await name.filter({ hasText: 'b.png' }).waitFor();
    await preview.getByRole('button', { name: '上一个' }).click();
    await name.filter({ hasText: 'a.png' }).waitFor();
    const loaded = await preview.locator('img').evaluate((img) => img.complete && img.naturalWidth);
    assert.equal(loaded, 6);
    await page.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached' });
  });

  test('the photos page groups pictures by month, newest first', async () => {
    await page.getByRole('link', { name: '照片' }).click();
    await page.waitForURL(`${base}/photos`);
    await page.getByTestId('photo').first().waitFor();
    assert.deepEqual(await page.getByTestId('month-title').allInnerTexts(), ['2024年3月', '2024年1月']);
    const months = page.getByTestId('photo-month');
    assert.equal(await months.nth(0).getByTestId('photo').count(), 2);
    assert.equal(await months.nth(1).getByTestId('photo').count(), 1);
    // The same preview opens, in the page's order.
    await page.getByTestId('photo').first().click();
    await page.getByTestId('preview-name').filter({ hasText: 'c.png' }).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('preview-name').filter({ hasText: 'b.png' }).waitFor();
    await page.keyboard.press('Escape');
  });

  test('an upload onto a taken name asks: keep both, skip or replace', async () => {
    await page.goto(`${base}/files?path=pics`);
    await page.getByTestId('entry-name').filter({ hasText: 'a.png' }).waitFor();
    const pick = (buffer) =>
      page.getByTestId('upload-input').setInputFiles([{ name: 'a.png', mimeType: 'image/png', buffer }]);
    const dialog = page.getByRole('dialog', { name: '已有同名文件' });

    await pick(Buffer.from('second'));
    await dialog.getByRole('button', { name: '保留两者' }).click();
    await page.getByTestId('entry-name').filter({ hasText: 'a (1).png' }).waitFor();

    await pick(Buffer.from('third'));
    await dialog.getByRole('button', { name: '跳过' }).click();
    await dialog.waitFor({ state: 'detached' });

    await pick(Buffer.from('replaced'));
    await dialog.getByRole('button', { name: '替换' }).click();
    await page.getByText('上传完成').waitFor();
    const res = await server.api('GET', '/api/files/download?path=pics/a.png', { token });
    assert.equal(res.text, 'replaced');
    // The listing reloads after the upload: read it once it is back.
    await page.getByTestId('entry-name').filter({ hasText: 'c.png' }).waitFor();
    assert.deepEqual((await names()).sort(), ['a (1).png', 'a.png', 'b.png', 'c.png']);
  });

  test('click, Shift-click and Ctrl-click pick entries, and the picked ones are deleted together', async () => {
    const row = (name) => page.getByTestId('file-row').filter({ has: page.getByTestId('entry-name').getByText(name, { exact: true }) });
    const bar = page.locator('.selectbar');
    await row('a (1).png').locator('td.col-size').click();
    await row('b.png').locator('td.col-size').click({ modifiers: ['Shift'] });
    await bar.getByText('已选 3 项').waitFor();
    await row('a.png').locator('td.col-size').click({ modifiers: ['Control'] });
    await bar.getByText('已选 2 项').waitFor();
    await bar.getByRole('checkbox').check();
    await bar.getByText('已选 4 项').waitFor();
    await bar.getByRole('checkbox').uncheck();
    await row('a (1).png').getByRole('checkbox').check();
    await row('c.png').getByRole('checkbox').check();
    await bar.getByRole('button', { name: '删除所选' }).click();
    await page.getByRole('dialog').getByText('确定要删除选中的 2 项吗？', { exact: false }).waitFor();
    await page.getByRole('dialog').getByRole('button', { name: '删除' }).click();
    await row('c.png').waitFor({ state: 'detached' });
    await page.getByTestId('entry-name').filter({ hasText: 'b.png' }).waitFor();
    assert.deepEqual((await names()).sort(), ['a.png', 'b.png']);
  });

  test('a video plays through a stream ticket the player can seek in', async () => {
    await server.upload(token, 'clips', 'clip.mp4', Buffer.alloc(4096, 1));
    await page.goto(`${base}/files?path=clips`);
    await page.getByTestId('file-row').getByRole('link', { name: 'clip.mp4' }).click();
    const video = page.getByTestId('preview-video');
    await video.waitFor({ state: 'attached' });
    const src = await video.getAttribute('src');
    assert.match(src, /^\/api\/files\/stream\?ticket=/);
    const res = await fetch(base + src, { headers: { Range: 'bytes=100-199' } });
    assert.equal(res.status, 206);
    assert.equal((await res.arrayBuffer()).byteLength, 100);
    await page.keyboard.press('Escape');
    await page.goto(`${base}/files?path=pics`);
    await page.getByTestId('entry-name').first().waitFor();
  });

  test('a new folder under a name already taken is refused', async () => {
    await page.getByRole('button', { name: '新建文件夹' }).click();
    const dialog = page.getByRole('dialog', { name: '新建文件夹' });
    await dialog.getByLabel('文件夹名称').fill('b.png');
    await dialog.getByLabel('文件夹名称').press('Enter');
    await dialog.getByRole('alert').filter({ hasText: '已有名为“b.png”的文件或文件夹' }).waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
  });

  test('a large upload goes in chunks and resumes after a reload', async () => {
    const size = 9 * 1024 * 1024 + 123;
    const file = path.join(tmp, 'movie.bin');
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i += 4096) bytes[i] = (i / 4096) & 0xff;
    fs.writeFileSync(file, bytes);

    await page.goto(`${base}/files?path=big`);
    await page.getByText('这个文件夹是空的').waitFor();
    // Only the first chunk gets through before the page is reloaded.
    const CHUNKS = '**/api/files/upload/chunk?**';
    await page.route(CHUNKS, (route) => {
      if (new URL(route.request().url()).searchParams.get('chunk_index') === '0') route.continue();
    });
    const firstChunk = page.waitForResponse((r) => r.url().includes('/api/files/upload/chunk') && r.status() === 201);
    await page.getByTestId('upload-input').setInputFiles(file);
    await firstChunk;
    await page.reload();
    await page.unroute(CHUNKS);

    const pending = page.getByTestId('pending-upload').filter({ hasText: 'movie.bin' });
    await pending.waitFor();
    const sent = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/files/upload/chunk')) sent.push(new URL(r.url()).searchParams.get('chunk_index'));
    });
    const init = page.waitForResponse((r) => r.url().includes('/api/files/upload/init'));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), pending.getByRole('button', { name: '选择文件继续' }).click()]);
    await chooser.setFiles(file);
    assert.deepEqual((await (await init).json()).uploaded_chunks, [0]);
    await page.getByText('上传完成').waitFor({ timeout: 60_000 });
    assert.match(await page.getByTestId('upload-bytes').innerText(), /已续传/);
    assert.deepEqual(sent.sort(), ['1', '2']);
    await page.getByTestId('entry-name').filter({ hasText: 'movie.bin' }).waitFor();
    assert.equal(await page.getByTestId('pending-upload').count(), 0);
    const res = await fetch(`${base}/api/files/download?path=big/movie.bin`, { headers: { Authorization: `Bearer ${token}` } });
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(bytes), 'the stored file differs from the one picked');
  });
});
