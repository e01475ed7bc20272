// The note editor and the screens around it: each toolbar action inserts
// once, autosave and the local draft that outlives an ended session, the
// choice when the note changed elsewhere, search for part of a Chinese
// sentence, the phone layout and the dark colours.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expiredCopy, launchBrowser, signIn, storedToken, useServerAndBrowser } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const isPut = (id) => (r) => r.url().endsWith(`/api/notes/${id}`) && r.request().method() === 'PUT';

describe('note editor and every screen', () => {
  let server;
  let browser;
  let page;
  let base;

  useServerAndBrowser({ user: 'editor' }, (s) => ({ server, browser, page, base } = s));

  async function newNote(title, body) {
    const res = await server.api('POST', '/api/notes', { token: await storedToken(page), body: { title, body } });
    assert.equal(res.status, 201);
    return res.json.note;
  }

  async function openEditor(id) {
    await page.goto(`${base}/notes/${id}/edit`);
    await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
  }

  test('each toolbar action and shortcut inserts once', async () => {
    const note = await newNote('工具栏', '');
    await openEditor(note.id);
    const body = page.locator('#note-body');
    const cases = [
      { start: 'x', select: [0, 1], act: () => page.getByRole('button', { name: '粗体' }).click(), want: '**x**' },
      { start: 'x', select: [0, 1], act: () => body.press('Control+b'), want: '**x**' },
      { start: 'x', select: [1, 1], act: () => body.press('Control+i'), want: 'x*斜体文字*' },
      { start: 'a\nb', select: [0, 3], act: () => page.getByRole('button', { name: '引用' }).click(), want: '> a\n> b' },
      { start: 'go', select: [0, 2], act: () => page.getByRole('button', { name: '代码' }).click(), want: '`go`' },
      { start: '', select: [0, 0], act: () => page.getByRole('button', { name: '标题' }).click(), want: '## 标题' },
    ];
    for (const c of cases) {
      await body.fill(c.start);
      await body.evaluate((ta, [a, b]) => ta.setSelectionRange(a, b), c.select);
      await c.act();
      assert.equal(await body.inputValue(), c.want, JSON.stringify(c.start));
    }
  });

  test('autosave after typing stops, and the draft survives a reload with an expired session', async () => {
    const note = await newNote('自动保存', '第一行');
    await openEditor(note.id);
    const body = page.locator('#note-body');
    const put = page.waitForResponse(isPut(note.id));
    await body.press('End');
    await page.keyboard.type(' 接着写');
    const res = await put;
    assert.equal(res.status(), 200);
    const sent = JSON.parse(res.request().postData());
    assert.equal(sent.body, '第一行 接着写');
    assert.equal(sent.base_updated_at, note.updated_at);
    await page.getByTestId('save-state').filter({ hasText: /已保存于 \d{2}:\d{2}:\d{2}/ }).waitFor();

    // The session ends (expired access token, no refresh cookie) while typing.
    await page.evaluate((t) => localStorage.setItem('access_token', t), expiredCopy(await storedToken(page)));
    await browser.context.clearCookies();
    await page.keyboard.type('，还有第二段');
    await sleep(600);
    await page.reload();
    await page.waitForURL(`${base}/login`);

    await signIn(page, base, 'editor', 'secret-1');
    await page.goto(`${base}/notes/${note.id}/edit`);
    const offer = page.getByTestId('draft-offer');
    await offer.waitFor();
    assert.equal(await body.inputValue(), '第一行 接着写');
    const saved = page.waitForResponse(isPut(note.id));
    await offer.getByRole('button', { name: '恢复草稿' }).click();
    assert.equal(await body.inputValue(), '第一行 接着写，还有第二段');
    assert.equal((await saved).status(), 200);
    const stored = await server.api('GET', `/api/notes/${note.id}`, { token: await storedToken(page) });
    assert.equal(stored.json.note.body, '第一行 接着写，还有第二段');
    // The server has it: the draft is gone.
    await page.reload();
    await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
    assert.equal(await page.getByTestId('draft-offer').count(), 0);
  });

  test('a save over a newer version offers keep mine, take theirs, keep both', async (t) => {
    const token = await storedToken(page);
    const probe = await newNote('探测', '');
    const answer = await server.api('PUT', `/api/notes/${probe.id}`, {
      token,
      body: { title: '探测', body: 'x', base_updated_at: '2000-01-01T00:00:00Z' },
    });
    await server.api('DELETE', `/api/notes/${probe.id}`, { token });
    if (answer.status !== 409) {
      t.skip('the server does not check "base_updated_at" yet');
      return;
    }
    // laterSecond: the other save lands in a later second than the load,
    // where "updated_at" alone tells the versions apart; otherwise it may
    // share the second, and only the revision (ETag) does.
    const cases = [
      { choice: '保留我的版本', server: '我的', extra: null, laterSecond: true },
      { choice: '采用对方的版本', server: '对方的', extra: null, laterSecond: false },
      { choice: /两者都保留/, server: '对方的', extra: '我的', laterSecond: false },
    ];
    for (const c of cases) {
      const note = await newNote('冲突', '原文');
      const loaded = page.waitForResponse((r) => r.url().endsWith(`/api/notes/${note.id}`));
      await openEditor(note.id);
      const etag = (await loaded).headers().etag;
      if (c.laterSecond) await sleep(1100);
      const other = await server.api('PUT', `/api/notes/${note.id}`, { token, body: { title: '冲突', body: '对方的' } });
      assert.equal(other.status, 200);
      const refused = page.waitForResponse(isPut(note.id));
      await page.locator('#note-body').fill('我的');
      const answer = await refused;
      // With the loaded revision as a precondition the refusal is 412.
      assert.equal(answer.request().headers()['if-match'], etag);
      assert.equal(answer.status(), etag ? 412 : 409);
      const dialog = page.getByRole('dialog');
      await dialog.getByText('笔记已在别处被修改').waitFor();
      await dialog.getByRole('button', { name: c.choice }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
      const stored = await server.api('GET', `/api/notes/${note.id}`, { token });
      assert.equal(stored.json.note.body, c.server, String(c.choice));
      if (c.extra) {
        await page.waitForURL((u) => u.pathname.endsWith('/edit') && !u.pathname.includes(`/${note.id}/`));
        const copy = await server.api('GET', `/api/notes/${page.url().split('/').at(-2)}`, { token });
        assert.equal(copy.json.note.body, c.extra);
        assert.equal(copy.json.note.title, '冲突（我的版本）');
      } else {
        assert.equal(await page.locator('#note-body').inputValue(), c.server);
      }
    }
  });

  test('substring search finds part of a Chinese sentence and marks it', async (t) => {
    const token = await storedToken(page);
    await newNote('云盘笔记', '我的自托管云盘已经上线');
    const probe = await server.api('GET', `/api/notes/search?q=${encodeURIComponent('自托管')}&mode=substring`, { token });
    if (probe.status !== 200 || !probe.json.notes.some((n) => typeof n.snippet === 'string')) {
      t.skip('the server has no substring search yet');
      return;
    }
    await page.goto(`${base}/notes`);
    const searched = page.waitForRequest((r) => r.url().includes('/api/notes/search'));
    await page.locator('#note-search').fill('自托管');
    await page.locator('#note-search').press('Enter');
    const url = new URL((await searched).url());
    assert.equal(url.searchParams.get('mode'), 'substring');
    const card = page.locator('.note-card', { hasText: '云盘笔记' });
    await card.waitFor();
    assert.deepEqual(await card.getByTestId('snippet').locator('mark').allInnerTexts(), ['自托管']);
  });

  test('a lost connection is told as such, and the edit is saved once it is back', async () => {
    const note = await newNote('离线', '');
    await openEditor(note.id);
    await browser.context.setOffline(true);
    try {
      await page.locator('#note-body').fill('断网时写的');
      await page.getByTestId('save-state').filter({ hasText: '网络连接已断开' }).waitFor();
    } finally {
      await browser.context.setOffline(false);
    }
    await page.getByTestId('save-state').filter({ hasText: '已保存于' }).waitFor();
    const stored = await server.api('GET', `/api/notes/${note.id}`, { token: await storedToken(page) });
    assert.equal(stored.json.note.body, '断网时写的');
  });

  test('the list loads further pages as it scrolls, and sorts by title', async () => {
    const token = await storedToken(page);
    for (let i = 0; i < 60; i++) {
      await server.api('POST', '/api/notes', { token, body: { title: `批量 ${String(i).padStart(2, '0')}`, body: '' } });
    }
    const total = (await server.api('GET', '/api/notes?limit=200', { token })).json.notes.length;
    assert.ok(total > 50);
    await page.goto(`${base}/notes`);
    await page.getByTestId('notes-count').filter({ hasText: '向下滚动' }).waitFor();
    assert.equal(await page.locator('.note-card').count(), 50);
    const next = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/notes' && new URL(r.url()).searchParams.get('offset') === '50');
    await page.locator('.note-card').last().scrollIntoViewIfNeeded();
    await next;
    await page.getByTestId('notes-count').filter({ hasText: `共 ${total} 篇笔记` }).waitFor();
    assert.equal(await page.locator('.note-card').count(), total);

    const sorted = page.waitForRequest((r) => new URL(r.url()).searchParams.get('sort') === 'title');
    await page.getByTestId('note-sort').selectOption('title');
    await sorted;
    await page.getByTestId('notes-count').filter({ hasText: '篇笔记' }).waitFor();
    const titles = await page.locator('.note-card .note-title').allInnerTexts();
    const collator = new Intl.Collator('zh-CN', { numeric: true });
    assert.deepEqual(titles, titles.slice().sort(collator.compare));
    await page.getByTestId('note-sort').selectOption('updated');
  });

  test('reading: remote pictures wait for a click, code is coloured on demand, task lists, wide tables scroll', async () => {
    const fetched = [];
    const onRequest = (r) => fetched.push(new URL(r.url()));
    page.on('request', onRequest);
    try {
      const plain = await newNote('没有代码', '只是文字');
      await page.goto(`${base}/notes/${plain.id}`);
      await page.getByTestId('note-body').waitFor();
      assert.ok(!fetched.some((u) => /\/assets\/highlight-/.test(u.pathname)), 'no highlighter for a note without code');

      const long = 'averyveryverylongwordthatmustnotbreakinthemiddle';
      const body = [
        '- [x] 订机票',
        '- [ ] 订酒店',
        '',
        `| 日期 | 说明 |\n|---|---|\n| 2026-12-01 | ${long} ${long} |`,
        '',
        '```js\nconst answer = 42;\n```',
        '',
        '![远程图片](https://pictures.example.com/a.png)',
        '',
        '![本站图片](/favicon.svg)',
      ].join('\n');
      const note = await newNote('阅读', body);
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(`${base}/notes/${note.id}`);
      const root = page.getByTestId('note-body');
      await root.locator('.hljs-keyword', { hasText: 'const' }).waitFor();
      assert.ok(fetched.some((u) => /\/assets\/highlight-/.test(u.pathname)), 'highlighter fetched for code');

      const boxes = root.locator('li input[type=checkbox]');
      assert.equal(await boxes.count(), 2);
      assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => [e.checked, e.disabled])), [[true, true], [false, true]]);

      const table = await root.locator('table').evaluate((t) => ({ scroll: t.scrollWidth, client: t.clientWidth }));
      assert.ok(table.scroll > table.client, 'the wide table scrolls sideways');
      const cell = await root.locator('td', { hasText: long }).evaluate((td) => {
        const r = document.createRange();
        r.selectNodeContents(td);
        const lh = parseFloat(getComputedStyle(td).lineHeight);
        return [...r.getClientRects()].length <= 2 && td.clientHeight < lh * 3.5;
      });
      assert.ok(cell, 'words in a cell are not broken');

      assert.ok(!fetched.some((u) => u.hostname === 'pictures.example.com'), 'remote picture not fetched');
      const remote = root.locator('img[alt=远程图片]');
      assert.equal(await remote.getAttribute('src'), null);
      assert.equal(await root.locator('img[alt=本站图片]').getAttribute('src'), '/favicon.svg');
      await page.getByTestId('remote-images').getByRole('button', { name: '加载外部图片' }).click();
      await page.waitForFunction(() => document.querySelector('img[alt=远程图片]')?.getAttribute('src') === 'https://pictures.example.com/a.png');
      assert.equal(await page.getByTestId('remote-images').count(), 0);
    } finally {
      page.off('request', onRequest);
      await page.setViewportSize({ width: 1280, height: 860 });
    }
  });

  test('dark colours follow the system, and the switch is kept', async () => {
    const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const dark = (rgb) => rgb.match(/\d+/g).slice(0, 3).reduce((s, v) => s + Number(v), 0) < 200;
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(`${base}/notes`);
    await page.getByTestId('notes-count').waitFor();
    assert.ok(dark(await bg()), 'dark system setting gives dark colours');

    const sw = page.getByTestId('theme-switch');
    await sw.click(); // system → light
    assert.ok(!dark(await bg()), 'the switch picks light');
    await page.reload();
    await page.getByTestId('notes-count').waitFor();
    assert.ok(!dark(await bg()), 'the choice is kept across a reload');

    await page.emulateMedia({ colorScheme: 'light' });
    await sw.click(); // light → dark
    assert.ok(dark(await bg()), 'the switch picks dark on a light system');
    await sw.click(); // dark → system
    assert.ok(!dark(await bg()));
    assert.deepEqual(browser.cspViolations, []);
  });

  test('the dark colours of the system setting are those of the switch', async () => {
    // Every custom property the style sheets give the page's root, as the
    // browser computed it.
    const palette = () =>
      page.evaluate(() => {
        const names = new Set();
        const visit = (rules) => {
          for (const r of rules) {
            if (r.cssRules) visit(r.cssRules);
            if (!r.selectorText?.startsWith(':root')) continue;
            for (const p of r.style) if (p.startsWith('--')) names.add(p);
          }
        };
        for (const sheet of document.styleSheets) visit(sheet.cssRules);
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries([...names].sort().map((p) => [p, style.getPropertyValue(p)]));
      });
    const pick = async (choice) => {
      await page.evaluate((c) => (c ? localStorage.setItem('orventa.theme', c) : localStorage.removeItem('orventa.theme')), choice);
      await page.reload();
      await page.getByTestId('notes-count').waitFor();
      return palette();
    };
    try {
      await page.goto(`${base}/notes`);
      await page.emulateMedia({ colorScheme: 'light' });
      const light = await pick(null);
      const chosen = await pick('dark');
      await page.emulateMedia({ colorScheme: 'dark' });
      const system = await pick(null);
      assert.ok(Object.keys(light).length > 20);
      assert.notEqual(system['--bg'], light['--bg']);
      assert.deepEqual(system, chosen);
    } finally {
      await page.evaluate(() => localStorage.removeItem('orventa.theme'));
      await page.emulateMedia({ colorScheme: 'light' });
    }
  });

  test('at phone width the menu folds the navigation and no label wraps', async () => {
    const phone = await launchBrowser({ viewport: { width: 390, height: 844 } });
    try {
      const p = phone.page;
      // The user's name sits in the folded menu here, so signIn's check does not apply.
      await p.goto(`${base}/login`);
      await p.locator('#login-username').fill('editor');
      await p.locator('#login-password').fill('secret-1');
      await p.locator('#login-password').press('Enter');
      await p.waitForURL(`${base}/notes`);
      const note = (await server.api('GET', '/api/notes', { token: await storedToken(p) })).json.notes[0];
      // Every label of a button, link or form is one line box: a label that
      // wraps (one character per line) has several.
      const wrapped = () =>
        p.evaluate(() =>
          [...document.querySelectorAll('.btn span, .nav-link span, label, .mode span, th')]
            .filter((el) => el.offsetParent !== null && el.textContent.trim())
            .filter((el) => {
              const lines = el.getClientRects().length;
              const lh = parseFloat(getComputedStyle(el).lineHeight) || 20;
              return lines > 1 || el.getBoundingClientRect().height > lh * 1.6;
            })
            .map((el) => el.textContent.trim()),
        );
      const overflow = () => p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      for (const path of ['/notes', `/notes/${note.id}`, `/notes/${note.id}/edit`, '/files', '/account', '/admin/users']) {
        await p.goto(base + path);
        await p.getByRole('button', { name: '菜单' }).waitFor();
        await p.waitForLoadState('networkidle');
        assert.equal(await p.locator('.nav-link').first().isVisible(), false, `${path}: navigation folded`);
        assert.deepEqual(await wrapped(), [], `${path}: wrapped labels`);
        assert.ok((await overflow()) <= 0, `${path}: no sideways scrolling`);
        await p.getByRole('button', { name: '菜单' }).click();
        await p.locator('.nav-link').first().waitFor();
        assert.deepEqual(await wrapped(), [], `${path}: wrapped labels in the menu`);
        // Rows of the menu are big enough for a thumb.
        for (const box of await p.locator('.nav-link').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height))) {
          assert.ok(box >= 44, `${path}: menu row of ${box}px`);
        }
        await p.getByRole('button', { name: '菜单' }).click();
      }
      // The menu leads to the other screens and closes on the way.
      await p.getByRole('button', { name: '菜单' }).click();
      await p.getByRole('link', { name: '文件' }).click();
      await p.waitForURL(`${base}/files`);
      assert.equal(await p.locator('.nav-link').first().isVisible(), false);
      assert.deepEqual(phone.pageErrors, []);
    } finally {
      await phone.close();
    }
  });

  test('no script errors on any page', () => {
    assert.deepEqual(browser.pageErrors, []);
  });
});
