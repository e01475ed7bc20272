// Notes in the browser: create, edit with an uploaded image that renders
// in the view, search, delete, the unsaved-change guard, and Markdown that
// must never run script.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pngBytes, storedToken, useServerAndBrowser } from './harness.mjs';

describe('notes', () => {
  let server;
  let browser;
  let page;
  let base;
  const dialogs = [];

  useServerAndBrowser({ user: 'writer' }, (s) => {
    ({ server, browser, page, base } = s);
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.dismiss();
    });
  });

  let noteId;

  test('a new note opens in the editor with the default title', async () => {
    const created = page.waitForResponse((r) => r.url().endsWith('/api/notes') && r.request().method() === 'POST');
    await page.getByRole('button', { name: '新建笔记' }).click();
    const res = await created;
    assert.equal(res.status(), 201);
    assert.deepEqual(JSON.parse(res.request().postData()), { title: '未命名笔记', body: '' });
    noteId = (await res.json()).note.id;
    await page.waitForURL(`${base}/notes/${noteId}/edit`);
    assert.equal(await page.locator('#note-title').inputValue(), '未命名笔记');
    await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
  });

  test('editing with an uploaded image, saved and rendered in the view', async () => {
    await page.locator('#note-title').fill('  旅行计划  ');
    const body = page.locator('#note-body');
    await body.fill('# 第一天\n\n去**海边**。\n');
    await page.getByTestId('save-state').filter({ hasText: '未保存' }).waitFor();
    await page.getByTestId('char-count').filter({ hasText: `${[...'# 第一天\n\n去**海边**。\n'].length} 字符` }).waitFor();

    // Toolbar: bold around a selection.
    await body.press('End');
    await page.keyboard.type('天气');
    await body.evaluate((ta) => ta.setSelectionRange(ta.value.length - 2, ta.value.length));
    await page.getByRole('button', { name: '粗体' }).click();
    assert.ok((await body.inputValue()).endsWith('**天气**'));

    const uploaded = page.waitForResponse((r) => r.url().endsWith('/api/files/upload'));
    await page.locator('input[type=file][accept="image/*"]').setInputFiles({
      name: '海边 照片(1).png',
      mimeType: 'image/png',
      buffer: await pngBytes(),
    });
    const res = await uploaded;
    assert.equal(res.status(), 201);
    // The server names the stored file after the uploaded part, so its path
    // shows both the folder and the file-name rule.
    const { path } = await res.json();
    assert.match(path, new RegExp(`^notes/${noteId}/assets/\\d+-海边_照片_1_\\.png$`));

    const expected = `](/api/files/download?path=${path}&inline=1)`;
    await page.waitForFunction((s) => document.querySelector('#note-body').value.includes(s), expected);

    // Split view shows the live preview with the image.
    await page.getByRole('radio', { name: '分栏' }).click();
    await page.getByTestId('preview').locator('strong', { hasText: '海边' }).waitFor();

    const saved = page.waitForResponse((r) => r.url().endsWith(`/api/notes/${noteId}`) && r.request().method() === 'PUT');
    await page.getByRole('button', { name: '保存' }).click();
    const put = await saved;
    assert.equal(put.status(), 200);
    const sent = JSON.parse(put.request().postData());
    assert.equal(sent.title, '旅行计划');
    assert.ok(sent.body.includes(expected));

    await page.waitForURL(`${base}/notes/${noteId}`);
    await page.getByRole('heading', { name: '旅行计划' }).waitFor();
    await page.getByTestId('note-body').locator('h1', { hasText: '第一天' }).waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid=note-body] img');
      return img && img.complete && img.naturalWidth === 4 && img.naturalHeight === 3;
    });
    // zh-CN date of the last change.
    assert.match(await page.locator('.note-meta time').innerText(), /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/);
  });

  test('saving needs a title', async () => {
    await page.getByRole('link', { name: '编辑' }).click();
    await page.waitForURL(`${base}/notes/${noteId}/edit`);
    await page.locator('#note-title').fill('   ');
    const puts = [];
    const onReq = (r) => r.method() === 'PUT' && puts.push(r);
    page.on('request', onReq);
    await page.getByRole('button', { name: '保存' }).click();
    await page.getByRole('alert').filter({ hasText: '标题不能为空' }).waitFor();
    page.off('request', onReq);
    assert.equal(puts.length, 0);
  });

  test('leaving saves the change, and asks first when it cannot be saved', async () => {
    // An empty title cannot be saved: leaving asks, and the draft stays.
    await page.locator('#note-title').fill('');
    await page.getByRole('link', { name: '笔记' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('更改尚未保存到服务器').waitFor();
    // Escape keeps editing.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(new URL(page.url()).pathname, `/notes/${noteId}/edit`);

    // A title that can be saved: leaving saves it on the way out.
    await page.locator('#note-title').fill('旅行计划（改）');
    const saved = page.waitForResponse((r) => r.url().endsWith(`/api/notes/${noteId}`) && r.request().method() === 'PUT');
    await page.getByRole('link', { name: '笔记' }).click();
    assert.equal((await saved).status(), 200);
    await page.waitForURL(`${base}/notes`);
    await page.getByRole('heading', { name: '旅行计划（改）', exact: true }).waitFor();
  });

  test('search finds notes and clearing the field lists all again', async () => {
    const token = await storedToken(page);
    await server.api('POST', '/api/notes', { token, body: { title: 'Shopping list', body: 'apples and pears' } });
    await page.reload();
    await page.getByTestId('notes-count').filter({ hasText: '共 2 篇笔记' }).waitFor();

    const searched = page.waitForRequest((r) => r.url().includes('/api/notes/search'));
    await page.locator('#note-search').fill('  pears  ');
    await page.locator('#note-search').press('Enter');
    assert.equal(new URL((await searched).url()).searchParams.get('q'), 'pears');
    await page.getByTestId('notes-count').filter({ hasText: '找到 1 篇' }).waitFor();
    assert.equal(await page.locator('.note-card').count(), 1);
    await page.locator('.note-card', { hasText: 'Shopping list' }).waitFor();

    await page.locator('#note-search').fill('');
    await page.getByTestId('notes-count').filter({ hasText: '共 2 篇笔记' }).waitFor();
  });

  test('deleting a note asks for confirmation', async () => {
    const card = page.locator('.note-card', { hasText: 'Shopping list' });
    await card.getByRole('button', { name: /删除/ }).click();
    await page.getByRole('dialog').getByRole('button', { name: '取消' }).click();
    assert.equal(await page.locator('.note-card').count(), 2);

    await card.getByRole('button', { name: /删除/ }).click();
    // The dialog takes the focus onto its confirm button; Enter confirms.
    await page.waitForFunction(() => document.activeElement?.closest('[role=dialog]') && document.activeElement.textContent.trim() === '删除');
    const deleted = page.waitForResponse((r) => r.request().method() === 'DELETE');
    await page.keyboard.press('Enter');
    assert.equal((await deleted).status(), 200);
    await page.getByTestId('notes-count').filter({ hasText: '共 1 篇笔记' }).waitFor();
    const list = await server.api('GET', '/api/notes', { token: await storedToken(page) });
    assert.deepEqual(
      list.json.notes.map((n) => n.title),
      ['旅行计划（改）'],
    );
  });

  // Checked before the hostile note below, whose handlers and styles the
  // policy refuses on top of the sanitiser (and reports on the console).
  test('the content security policy blocks nothing the pages use', () => {
    assert.deepEqual(browser.cspViolations, []);
  });

  test('Markdown in a note never runs script', async () => {
    const token = await storedToken(page);
    const evil = [
      '<script>window.__xss = "script"</script>',
      '<img src="x" onerror="window.__xss = \'onerror\'">',
      '<svg onload="window.__xss = \'svg\'"><circle r="1"/></svg>',
      '<iframe srcdoc="<script>parent.__xss = \'iframe\'</script>"></iframe>',
      '<a href="javascript:window.__xss = \'href\'">html link</a>',
      '[md link](javascript:window.__xss="md")',
      '<div onmouseover="window.__xss = \'hover\'" style="position:fixed;inset:0">cover</div>',
      '<form action="javascript:window.__xss=\'form\'"><button>go</button></form>',
      '<style>body{display:none}</style>',
      '**still bold**',
    ].join('\n\n');
    const res = await server.api('POST', '/api/notes', { token, body: { title: 'Evil', body: evil } });
    const id = res.json.note.id;

    for (const target of [`/notes/${id}`, `/notes/${id}/edit`]) {
      await page.goto(base + target);
      if (target.endsWith('/edit')) await page.getByRole('radio', { name: '预览' }).click();
      const root = page.locator('.markdown-body');
      await root.locator('strong', { hasText: 'still bold' }).waitFor();
      for (const link of await root.locator('a').all()) await link.click({ force: true, noWaitAfter: true }).catch(() => {});
      await root.hover().catch(() => {});
      await page.waitForTimeout(300);
      const report = await root.evaluate((el) => ({
        xss: window.__xss ?? null,
        scripts: el.querySelectorAll('script, iframe, form, style, object, embed').length,
        handlers: [...el.querySelectorAll('*')].flatMap((n) => [...n.attributes].map((a) => a.name)).filter((a) => a.startsWith('on')),
        jsLinks: [...el.querySelectorAll('[href]')].map((a) => a.getAttribute('href')).filter((h) => /^\s*javascript:/i.test(h)),
        styled: el.querySelectorAll('[style]').length,
        hidden: getComputedStyle(document.body).display === 'none',
      }));
      assert.deepEqual(report, { xss: null, scripts: 0, handlers: [], jsLinks: [], styled: 0, hidden: false }, target);
    }
    assert.deepEqual(dialogs, []);
  });

  test('no script errors on any page', () => {
    assert.deepEqual(browser.pageErrors, []);
  });
});
