// Working on files in the browser: rename in place, move and copy through
// the folder dialog (with the same-name question), search below a folder,
// and a ZIP of a selection.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { before, describe, test } from 'node:test';
import { useServerAndBrowser } from './harness.mjs';

describe('file operations', () => {
  let server;
  let browser;
  let page;
  let base;
  let token;

  const names = () => page.getByTestId('entry-name').allInnerTexts();
  const listed = async (folder) => {
    const res = await server.api('GET', `/api/files/list?path=${encodeURIComponent(folder)}`, { token });
    assert.equal(res.status, 200, res.text);
    return res.json.entries.map((e) => e.name).sort();
  };
  const row = (name) => page.getByTestId('file-row').filter({ has: page.getByTestId('entry-name').getByText(name, { exact: true }) });
  const menu = async (name, item) => {
    await row(name).getByRole('button', { name: `更多操作：${name}` }).click();
    await page.getByRole('menuitem', { name: item }).click();
  };
  const openFolder = async (folder) => {
    await page.goto(folder ? `${base}/files?path=${encodeURIComponent(folder)}` : `${base}/files`);
    await page.locator('.listing').waitFor();
    await page.getByText('正在加载').waitFor({ state: 'detached' });
  };

  useServerAndBrowser({ user: 'mover' }, (s) => ({ server, browser, page, base, token } = s));

  before(async () => {
    for (const folder of ['归档', '归档/2024', '工作', '工作/报告']) {
      const res = await server.api('POST', '/api/files/mkdir', { token, body: { path: folder } });
      assert.equal(res.status, 201, res.text);
    }
    await server.upload(token, '', 'a.txt', 'alpha');
    await server.upload(token, '', 'b.txt', 'bravo');
    await server.upload(token, '', 'c.txt', 'charlie');
    await server.upload(token, '', '计划 草稿.md', '# plan');
    await server.upload(token, '归档', 'c.txt', 'older charlie');
    await server.upload(token, '工作/报告', '年度计划.txt', 'deep');
    await openFolder('');
  });

  test('rename in place: Enter keeps, Escape drops, a taken name is refused', async () => {
    await menu('a.txt', '重命名');
    const input = page.getByTestId('rename-input');
    // The name without its extension is picked, so typing replaces it.
    await page.keyboard.type('alpha');
    assert.equal(await input.inputValue(), 'alpha.txt');
    await input.press('Escape');
    await input.waitFor({ state: 'detached' });
    assert.ok((await names()).includes('a.txt'));

    await menu('a.txt', '重命名');
    await input.fill('b.txt');
    await input.press('Enter');
    await page.getByRole('alert').filter({ hasText: '已有名为“b.txt”' }).waitFor();

    const moved = page.waitForResponse((r) => r.url().endsWith('/api/files/move'));
    await input.fill('甲 alpha.txt');
    await input.press('Enter');
    const res = await moved;
    assert.equal(res.status(), 200);
    assert.deepEqual(JSON.parse(res.request().postData()), { from: 'a.txt', to: '甲 alpha.txt', overwrite: false });
    await input.waitFor({ state: 'detached' });
    await page.getByTestId('entry-name').getByText('甲 alpha.txt', { exact: true }).waitFor();
    assert.ok((await listed('')).includes('甲 alpha.txt'));
    assert.ok(!(await listed('')).includes('a.txt'));
  });

  test('a folder is renamed too', async () => {
    await menu('工作', '重命名');
    await page.getByTestId('rename-input').fill('工作区');
    await page.getByTestId('rename-input').press('Enter');
    await page.getByTestId('entry-name').getByText('工作区', { exact: true }).waitFor();
    assert.deepEqual(await listed('工作区'), ['报告']);
  });

  test('the selection moves into a folder picked in the tree', async () => {
    await row('甲 alpha.txt').getByRole('checkbox').check();
    await row('b.txt').getByRole('checkbox').check();
    await page.getByRole('button', { name: '移动', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: '移动 2 项到…' });
    await dialog.waitFor();
    // Sub-folders load when a folder is opened.
    await dialog.getByRole('button', { name: '展开 归档' }).click();
    await dialog.getByRole('treeitem').filter({ hasText: '2024' }).waitFor();
    await dialog.getByRole('button', { name: '2024', exact: true }).click();
    await dialog.getByTestId('transfer-target').filter({ hasText: '2024' }).waitFor();
    await dialog.getByRole('button', { name: '移动到这里' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByTestId('entry-name').getByText('b.txt', { exact: true }).waitFor({ state: 'detached' });
    assert.deepEqual(await listed('归档/2024'), ['b.txt', '甲 alpha.txt']);
    assert.ok(!(await names()).includes('甲 alpha.txt'));
  });

  test('a folder cannot be picked as its own target, nor its current folder for a move', async () => {
    await menu('归档', '移动到…');
    const dialog = page.getByRole('dialog', { name: '移动“归档”到…' });
    await dialog.waitFor();
    const self = dialog.getByRole('button', { name: '归档', exact: true });
    await self.waitFor();
    assert.equal(await self.isDisabled(), true);
    // Starting in its own folder, "move here" does nothing and is off.
    assert.equal(await dialog.getByRole('button', { name: '移动到这里' }).isDisabled(), true);
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  test('copying onto a name that is there asks: keep both, then replace', async () => {
    await menu('c.txt', '复制到…');
    let dialog = page.getByRole('dialog', { name: '复制“c.txt”到…' });
    await dialog.getByRole('button', { name: '归档', exact: true }).click();
    await dialog.getByRole('button', { name: '复制到这里' }).click();
    const ask = page.getByRole('dialog', { name: '已有同名文件' });
    await ask.getByText('“c.txt”已在目标文件夹中').waitFor();
    await ask.getByRole('button', { name: '保留两者' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await listed('归档'), ['2024', 'c (1).txt', 'c.txt']);
    // A copy leaves the original where it was.
    assert.ok((await names()).includes('c.txt'));

    await menu('c.txt', '复制到…');
    dialog = page.getByRole('dialog', { name: '复制“c.txt”到…' });
    await dialog.getByRole('button', { name: '归档', exact: true }).click();
    await dialog.getByRole('button', { name: '复制到这里' }).click();
    await ask.getByRole('button', { name: '替换' }).click();
    await dialog.waitFor({ state: 'detached' });
    const res = await server.api('GET', `/api/files/download?path=${encodeURIComponent('归档/c.txt')}`, { token });
    assert.equal(res.text, 'charlie');
  });

  test('search finds names below the folder and opens their folder or preview', async () => {
    await page.getByTestId('file-search').fill('计划');
    const results = page.getByTestId('search-result');
    await page.getByTestId('search-summary').filter({ hasText: '找到 2 项' }).waitFor();
    const found = await page.getByTestId('result-name').allInnerTexts();
    assert.deepEqual(found.sort(), ['年度计划.txt', '计划 草稿.md'].sort());
    await results.filter({ hasText: '年度计划.txt' }).getByText('我的文件 / 工作区 / 报告').waitFor();
    assert.equal(new URL(page.url()).searchParams.get('q'), '计划');

    // A file opens in the preview.
    await page.getByTestId('result-name').getByText('计划 草稿.md').click();
    await page.getByTestId('preview-name').filter({ hasText: '计划 草稿.md' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('preview').waitFor({ state: 'detached' });

    // Its folder opens from the result; Back returns to the results.
    await results.filter({ hasText: '年度计划.txt' }).getByRole('link', { name: /所在的文件夹/ }).click();
    await page.waitForURL((u) => u.searchParams.get('path') === '工作区/报告' && !u.searchParams.has('q'));
    await page.getByTestId('entry-name').getByText('年度计划.txt').waitFor();
    await page.goBack();
    await page.getByTestId('search-summary').filter({ hasText: '找到 2 项' }).waitFor();

    // Below another folder only its own names count.
    await openFolder('归档');
    await page.getByTestId('file-search').fill('计划');
    await page.getByTestId('search-summary').filter({ hasText: '没有名称包含“计划”' }).waitFor();
    await page.getByTestId('file-search').fill('');
    await page.getByTestId('file-row').first().waitFor();
    assert.equal(new URL(page.url()).searchParams.has('q'), false);
  });

  test('the selection downloads as one ZIP', async () => {
    await openFolder('');
    await row('c.txt').getByRole('checkbox').check();
    await row('计划 草稿.md').getByRole('checkbox').check();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '下载 ZIP' }).click()]);
    assert.match(download.suggestedFilename(), /\.zip$/);
    const bytes = fs.readFileSync(await download.path());
    assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK');
    for (const name of ['c.txt', '计划 草稿.md']) assert.ok(bytes.includes(Buffer.from(name)), name);
  });

  test('no script errors on any page', () => {
    assert.deepEqual(browser.pageErrors, []);
    assert.deepEqual(browser.cspViolations, []);
  });
});
