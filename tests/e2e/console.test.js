'use strict';

// The administration console in a real browser against the real server: an instance made by
// `init`, served on a free loopback port, driven through Debian's Chromium.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Server, freePort, launchBrowser, outputDir, waitFor } = require('./support');

const PASSWORD = 'console-pass-1';

let server;
let browser;
let page;
const violations = [];
const pageErrors = [];
const requests = [];
const shots = outputDir('console');

// Answers the next confirm or prompt with `answer` (false dismisses it) and tells its text.
function answerDialog(answer) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      resolve(dialog.message());
      if (answer === false) await dialog.dismiss();
      else if (dialog.type() === 'prompt') await dialog.accept(answer);
      else await dialog.accept();
    });
  });
}

const text = (selector) => page.locator(selector).innerText();
const visible = (selector) => page.locator(selector).isVisible();

async function notice() {
  const box = page.locator('#notice');
  await box.waitFor({ state: 'visible' });
  return { text: await box.innerText(), error: await box.evaluate((n) => n.classList.contains('error')) };
}

// Waits for a notice of this text and tells whether it is an error.
async function expectNotice(expected) {
  await page.waitForFunction(
    (t) => { const n = document.getElementById('notice'); return !n.hidden && n.textContent === t; },
    expected, { timeout: 10000 });
  return (await notice()).error;
}

async function openTab(label, section) {
  await page.locator('#nav button', { hasText: label }).click();
  await page.locator(`#${section}`).waitFor({ state: 'visible' });
  await page.waitForFunction((t) => document.getElementById('title').textContent === t, label);
}

function userRow(name) {
  return page.locator('#user-rows tr', { has: page.locator('strong', { hasText: new RegExp(`^${name}$`) }) });
}

// Admin requests made from the page's own context, with its cookie and its origin.
function adminFetch(requestsToSend) {
  return page.evaluate(async (list) => {
    const statuses = [];
    for (const [path, method, body] of list) {
      const r = await fetch(path, {
        method,
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Velnor-Admin': '1' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      statuses.push(r.status);
    }
    return statuses;
  }, requestsToSend);
}

// The whole page in one window: a full-page capture would move the fixed sidebar.
async function screenshot(name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  await page.setViewportSize(size);
}

// The instance under test: `init` with the administrator "admin", SQLite, served by `run`.
async function startInstance() {
  const port = await freePort();
  const listen = `127.0.0.1:${port}`;
  const url = `http://${listen}`;
  const instance = new Server({ init: { password: PASSWORD, args: ['--listen', listen, '--public-url', url] } });
  await instance.listening(port);
  return {
    url,
    listen,
    async post(route, body) {
      const r = await fetch(url + route, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    },
    dataDir: instance.dataDir,
    stop: () => instance.stop(),
    stderr: () => instance.stderr,
  };
}

before(async () => {
  server = await startInstance();
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  page = browser.context.pages()[0] || await browser.context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  // Violations are reported both as DOM events and as console errors; collect both.
  await page.exposeBinding('reportViolation', (_source, v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.reportViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), body: r.postData(), headers: r.headers() }));
});

after(async () => {
  if (browser) await browser.close();
  if (server) assert.equal(await server.stop(), 0, server.stderr());
});

test('without a console cookie the page shows the login view, without a notice', async () => {
  const status = page.waitForResponse((r) => r.url().endsWith('/admin/api/status'));
  await page.goto(`${server.url}/admin`);
  assert.equal((await status).status(), 401);
  await page.locator('#login').waitFor({ state: 'visible' });
  assert.equal(await text('#title'), '管理登录');
  assert.equal(await visible('#nav'), false);
  assert.equal(await visible('#logout'), false);
  assert.equal(await visible('#notice'), false);
  for (const id of ['overview', 'users', 'events', 'backups', 'settings']) {
    assert.equal(await visible(`#${id}`), false, id);
  }
  await screenshot('login');
});

test('a wrong password is refused with the server\'s message', async () => {
  await page.fill('#login-form [name=identifier]', 'admin');
  await page.fill('#login-form [name=password]', 'wrong-password');
  await page.click('#login-form button[type=submit]');
  assert.equal(await expectNotice('登录已失效，请重新登录'), true);
  assert.equal(await visible('#login'), true);
});

test('logging in opens the overview with the instance\'s figures', async () => {
  await page.fill('#login-form [name=identifier]', 'admin');
  await page.fill('#login-form [name=password]', PASSWORD);
  await page.click('#login-form button[type=submit]');
  await page.locator('#overview').waitFor({ state: 'visible' });
  assert.equal(await visible('#notice'), false);
  assert.equal(await text('#title'), '服务概览');
  assert.equal(await text('#admin-name'), 'admin');
  assert.equal(await visible('#nav'), true);
  assert.equal(await visible('#logout'), true);
  assert.equal(await visible('#login'), false);
  const stats = await page.locator('#stats .stat').allInnerTexts();
  assert.deepEqual(stats.map((s) => s.replace(/\s+/g, ' ').trim()),
    ['用户 1', '同步包 0', '已用空间 0.0 KiB', '服务状态 运行中']);
  assert.equal(await text('#api-address'), `${server.url}/api/v1`);
  assert.equal(await page.locator('#nav button.active').innerText(), '服务概览');
  // The cookie is HttpOnly: the script never sees the token.
  assert.equal(await page.evaluate(() => document.cookie), '');
  await screenshot('overview');
});

test('sizes, times and escaping follow the console\'s formats', async () => {
  const formats = await page.evaluate(() => ({
    sizes: [0, 1023, 1536, 1048575, 1048576, 5 * 1048576 + 104858].map(formatSize),
    empty: [formatTime(0), formatTime(undefined)],
    time: formatTime(1700000000) === new Date(1700000000000).toLocaleString(),
    escaped: [esc('&<>"\''), esc(null), esc(undefined), esc(0)],
    address: [withoutTrailingSlash('http://h:1/'), withoutTrailingSlash('http://h:1//'), withoutTrailingSlash('http://h:1')],
    labels: [actionLabel('vault-reset'), actionLabel('delete-bundle'), actionLabel('something-new'), actionLabel('toString')],
  }));
  assert.deepEqual(formats, {
    sizes: ['0.0 KiB', '1.0 KiB', '1.5 KiB', '1024.0 KiB', '1.0 MiB', '5.1 MiB'],
    empty: ['—', '—'],
    time: true,
    escaped: ['&amp;&lt;&gt;&quot;&#39;', '', '', '0'],
    address: ['http://h:1', 'http://h:1/', 'http://h:1'],
    labels: ['重置保险箱密钥', '删除同步包', 'something-new', 'toString'],
  });
});

test('every request carries the admin marker and JSON content type', async () => {
  const admin = requests.filter((r) => new URL(r.url).pathname.startsWith('/admin/api/'));
  assert.ok(admin.length >= 3);
  for (const r of admin) {
    assert.equal(r.headers['x-velnor-admin'], '1', r.url);
    assert.equal(r.headers['content-type'], 'application/json', r.url);
  }
});

test('users: create, lock and unlock', async () => {
  await openTab('用户与设备', 'users');
  await userRow('admin').waitFor();
  assert.match(await userRow('admin').innerText(), /未填写邮箱/);
  assert.equal(await page.isDisabled('#users-prev'), true);
  assert.equal(await page.isDisabled('#users-next'), true);

  assert.equal(await visible('#create-form'), false);
  await page.click('#create-toggle');
  await page.fill('#create-form [name=name]', 'alice');
  await page.fill('#create-form [name=email]', 'Alice@Example.com');
  await page.fill('#create-form [name=password]', 'alice-pass-1');
  await page.click('#create-form button[type=submit]');
  assert.equal(await expectNotice('用户已创建'), false);
  assert.equal(await visible('#create-form'), false);
  assert.equal(await page.inputValue('#create-form [name=name]'), '');
  const row = userRow('alice');
  await row.waitFor();
  assert.match(await row.innerText(), /alice@example\.com/);
  assert.match(await row.innerText(), /普通用户/);
  assert.match(await row.innerText(), /密钥版本 0/);

  const question = answerDialog(true);
  await row.locator('button', { hasText: '停用' }).click();
  assert.equal(await question, '停用 alice？');
  assert.equal(await expectNotice('用户信息已更新'), false);
  await page.waitForFunction(() => document.querySelector('#user-rows .pill.locked') !== null);
  assert.equal(await row.locator('.pill.locked').innerText(), '停用');

  const again = answerDialog(true);
  await row.locator('button', { hasText: '启用' }).click();
  assert.equal(await again, '启用 alice？');
  await page.waitForFunction(() => document.querySelector('#user-rows .pill.locked') === null);
  assert.match(await row.innerText(), /启用/);

  // A confirmation answered with no sends nothing.
  const before = requests.length;
  const declined = answerDialog(false);
  await row.locator('button', { hasText: '设为管理员' }).click();
  assert.equal(await declined, '调整 alice 的管理权限？');
  await page.waitForTimeout(200);
  assert.equal(requests.slice(before).filter((r) => r.method === 'PATCH').length, 0);
  await screenshot('users');
});

test('the last active administrator cannot be locked or demoted, shown as an error notice', async () => {
  const row = userRow('admin');
  const question = answerDialog(true);
  await row.locator('button', { hasText: '降为用户' }).click();
  assert.equal(await question, '调整 admin 的管理权限？');
  assert.equal(await expectNotice('不能停用或降级当前管理员'), true);

  const lock = answerDialog(true);
  await row.locator('button', { hasText: '停用' }).click();
  await lock;
  assert.equal(await expectNotice('不能停用或降级当前管理员'), true);

  const remove = answerDialog('admin');
  await row.locator('button', { hasText: '删除' }).click();
  await remove;
  assert.equal(await expectNotice('管理员须先降级为普通用户，再执行删除'), true);
  assert.match(await row.innerText(), /管理员/);
});

test('the password dialog sets a new password; cancel sends nothing', async () => {
  const row = userRow('alice');
  await row.locator('button', { hasText: '改密' }).click();
  const dialog = page.locator('#password-dialog');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await text('#password-title'), '重置 alice 的密码');
  // Too short to confirm: "取消" closes all the same.
  await page.fill('#password-form [name=password]', 'short-1');
  const before = requests.length;
  await page.locator('#password-form button', { hasText: '取消' }).click();
  await dialog.waitFor({ state: 'hidden' });
  // The dialog's close event, which clears the form, comes as a task after the dialog hides.
  await page.waitForFunction(
    () => document.querySelector('#password-form [name=password]').value === '');
  assert.equal(requests.slice(before).filter((r) => r.method === 'PATCH').length, 0);

  await row.locator('button', { hasText: '改密' }).click();
  await dialog.waitFor({ state: 'visible' });
  await page.fill('#password-form [name=password]', 'alice-pass-2');
  await page.click('#password-form button[value=confirm]');
  assert.equal(await expectNotice('用户信息已更新'), false);
  const patch = requests.filter((r) => r.method === 'PATCH').at(-1);
  assert.deepEqual(JSON.parse(patch.body), { password: 'alice-pass-2' });
  // alice logs in as a client with the new password, which gives her a device.
  const login = await server.post('/api/v1/auth/login', {
    identifier: 'alice', password: 'alice-pass-2', device_name: '<b>书房电脑</b>', client_kind: 'desktop',
  });
  assert.equal(login.status, 200);
});

test('devices of a user, then every device signed out', async () => {
  const row = userRow('alice');
  await row.locator('button', { hasText: '设备' }).click();
  await page.locator('#devices').waitFor({ state: 'visible' });
  assert.equal(await text('#devices-title'), 'alice 的设备');
  // Server values are text, never markup.
  assert.match(await text('#device-list'), /<b>书房电脑<\/b> · desktop\s+最近活动 /);
  assert.equal(await page.locator('#device-list b').count(), 0);
  const question = answerDialog(true);
  await page.click('#revoke');
  assert.equal(await question, '确认下线全部设备？');
  assert.equal(await expectNotice('全部设备已下线'), false);
  assert.equal(await visible('#devices'), false);
});

test('Enter in the password dialog confirms; a too short password keeps it open', async () => {
  const row = userRow('alice');
  const dialog = page.locator('#password-dialog');
  const field = page.locator('#password-form [name=password]');
  await row.locator('button', { hasText: '改密' }).click();
  await dialog.waitFor({ state: 'visible' });
  const before = requests.length;
  await field.fill('short');
  await field.press('Enter');
  await page.waitForTimeout(200);
  assert.equal(await dialog.isVisible(), true);
  assert.equal(requests.slice(before).filter((r) => r.method === 'PATCH').length, 0);

  // Only a notice shown after Enter counts.
  await page.locator('#notice').evaluate((n) => { n.hidden = true; });
  await field.fill('alice-pass-3');
  await field.press('Enter');
  assert.equal(await expectNotice('用户信息已更新'), false);
  assert.equal(await dialog.isVisible(), false);
  const patches = requests.slice(before).filter((r) => r.method === 'PATCH');
  assert.equal(patches.length, 1);
  assert.deepEqual(JSON.parse(patches[0].body), { password: 'alice-pass-3' });
});

test('a vault reset needs the exact name', async () => {
  const row = userRow('alice');
  const before = requests.length;
  for (const typed of ['Alice', 'alice ', '']) {
    const prompt = answerDialog(typed);
    await row.locator('button', { hasText: '重置保险箱' }).click();
    assert.equal(await prompt,
      '这会删除 alice 的旧保险箱密钥与全部同步密文，并下线所有设备，无法撤销。请输入用户名「alice」确认：');
  }
  await page.waitForTimeout(200);
  assert.equal(requests.slice(before).filter((r) => r.url.endsWith('/reset-vault')).length, 0);

  const prompt = answerDialog('alice');
  await row.locator('button', { hasText: '重置保险箱' }).click();
  await prompt;
  assert.equal(await expectNotice('保险箱已重置，删除 0 个同步包；用户需重新登录并建立新密钥。'), false);
  const reset = requests.filter((r) => r.url.endsWith('/reset-vault')).at(-1);
  assert.deepEqual(JSON.parse(reset.body), { confirm_name: 'alice' });
});

test('users page by 50 and a search starts again at the first page', async () => {
  const create = [];
  for (let i = 0; i < 50; i++) {
    create.push(['/admin/api/users', 'POST', { name: `user${String(i).padStart(2, '0')}`, password: 'filler-pass-1', role: 'user' }]);
  }
  assert.deepEqual(new Set(await adminFetch(create)), new Set([200]));
  await openTab('用户与设备', 'users');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 50);
  assert.equal(await page.isDisabled('#users-prev'), true);
  assert.equal(await page.isDisabled('#users-next'), false);
  await page.click('#users-next');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 2);
  assert.ok(requests.at(-1).url.includes('offset=50'));
  assert.equal(await page.isDisabled('#users-prev'), false);
  assert.equal(await page.isDisabled('#users-next'), true);

  await page.fill('#search-form [name=q]', 'ALI');
  await page.click('#search-form button');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 1);
  assert.ok(requests.at(-1).url.endsWith('/admin/api/users?offset=0&q=ALI'));
  await userRow('alice').waitFor();

  await page.fill('#search-form [name=q]', '<none>');
  await page.click('#search-form button');
  await page.waitForFunction(() => document.querySelector('#user-rows td.empty') !== null);
  assert.equal(await text('#user-rows td.empty'), '暂无用户');
  assert.ok(requests.at(-1).url.endsWith('q=%3Cnone%3E'));
});

test('the users table lines up: every cell of a row spans the whole row', async () => {
  await page.fill('#search-form [name=q]', 'user0');
  await page.click('#search-form button');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 10);
  const rows = await page.evaluate(() => [...document.querySelectorAll('#user-rows tr')].map((tr) => {
    const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left }; };
    return { row: box(tr), cells: [...tr.cells].map(box), name: box(tr.querySelector('strong')) };
  }));
  for (const [i, { row, cells }] of rows.entries()) {
    assert.equal(cells.length, 4);
    for (const [j, cell] of cells.entries()) {
      assert.deepEqual([cell.top, cell.bottom], [row.top, row.bottom], `row ${i}, cell ${j}`);
    }
  }
  // Cells are padded 16 px above and below, 10 px left and right, and a heading starts
  // where the text of its column does.
  const cell = page.locator('#user-rows td').first();
  const padding = await cell.evaluate((td) => {
    const s = getComputedStyle(td);
    return [s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft];
  });
  assert.deepEqual(padding, ['16px', '10px', '16px', '10px']);
  const heading = await page.evaluate(() => {
    const text = document.querySelector('#users th').firstChild;
    const range = document.createRange();
    range.selectNodeContents(text);
    return range.getBoundingClientRect().left;
  });
  assert.equal(heading, rows[0].name.left);
  await screenshot('users-table');
});

test('a deletion needs the exact name', async () => {
  await page.fill('#search-form [name=q]', 'user49');
  await page.click('#search-form button');
  const row = userRow('user49');
  await row.waitFor();
  const wrong = answerDialog('User49');
  await row.locator('button', { hasText: '删除' }).click();
  assert.equal(await wrong, '将删除账号及其全部云端密文，无法撤销。请输入用户名「user49」确认：');
  await page.waitForTimeout(200);
  assert.equal(await row.count(), 1);
  const right = answerDialog('user49');
  await row.locator('button', { hasText: '删除' }).click();
  await right;
  assert.equal(await expectNotice('用户信息已更新'), false);
  await page.waitForFunction(() => document.querySelector('#user-rows td.empty') !== null);
});

// The first page of the users table, at the top of the window. The rows are emptied first, so
// that only the new page's can be the 50 waited for.
async function firstUsersPage() {
  await page.locator('#user-rows').evaluate((rows) => { rows.innerHTML = ''; });
  await page.fill('#search-form [name=q]', '');
  await page.click('#search-form button');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr[data-id]').length === 50);
  await page.evaluate(() => window.scrollTo(0, 0));
}

// Waits until the element lies wholly inside the window. Boxes sit at half pixels (a 13 px
// table), scroll positions at whole ones: the edge may be half a pixel out.
async function inWindow(locator, what) {
  const element = await locator.elementHandle();
  await page.waitForFunction((e) => {
    const r = e.getBoundingClientRect();
    return r.height > 0 && r.top >= -0.5 && r.bottom <= window.innerHeight + 0.5;
  }, element, { timeout: 10000 }).catch(async () => {
    const where = await element.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return `${r.top}..${r.bottom} of ${window.innerHeight}, scrolled to ${window.scrollY}`;
    });
    assert.fail(`${what} not in the window: ${where}`);
  });
}

// The window as the reader sees it, scrolled where it is.
const viewShot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

test('设备 brings the devices card into the window, and its closing brings the row back', async () => {
  const create = Array.from({ length: 10 }, (_, i) => ['/admin/api/users', 'POST', { name: `wide${i}`, password: 'filler-pass-1', role: 'user' }]);
  assert.deepEqual(new Set(await adminFetch(create)), new Set([200]));
  const size = page.viewportSize();
  try {
    for (const { width, height, motion } of [
      { width: 1366, height: 768, motion: 'no-preference' },
      { width: 390, height: 844, motion: 'reduce' },
    ]) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ reducedMotion: motion });
      await firstUsersPage();
      const row = page.locator('#user-rows tr').first();
      const name = await row.locator('strong').innerText();
      await page.locator('#notice').evaluate((n) => { n.hidden = true; });
      await row.locator('button', { hasText: '设备' }).click();
      await page.locator('#devices').waitFor({ state: 'visible' });
      assert.equal(await text('#devices-title'), `${name} 的设备`);
      // Below the table, the card starts further down than one window.
      const cardTop = await page.locator('#devices').evaluate((e) => e.getBoundingClientRect().top + window.scrollY);
      assert.ok(cardTop > height, `${width}: the card starts at ${cardTop}`);
      await inWindow(page.locator('#devices'), `${width}: the devices card`);
      await viewShot(`devices-open-${width}`);

      const question = answerDialog(true);
      await page.click('#revoke');
      assert.equal(await question, '确认下线全部设备？');
      assert.equal(await expectNotice('全部设备已下线'), false);
      assert.equal(await visible('#devices'), false);
      // Scrolled as far down as the page now goes, the row would lie above the window.
      const { rowBottom, lowest } = await row.evaluate((tr) => ({
        rowBottom: tr.getBoundingClientRect().bottom + window.scrollY,
        lowest: document.documentElement.scrollHeight - window.innerHeight,
      }));
      assert.ok(rowBottom < lowest, `${width}: row ends at ${rowBottom}, the page scrolls to ${lowest}`);
      await inWindow(row, `${width}: the row of ${name}`);
      await viewShot(`devices-closed-${width}`);
    }
  } finally {
    await page.emulateMedia({ reducedMotion: null });
    await page.setViewportSize(size);
  }
});

test('at phone width a user row keeps its buttons side by side and its name in view sideways', async () => {
  const size = page.viewportSize();
  try {
    await page.setViewportSize({ width: 390, height: 844 });
    await firstUsersPage();
    await viewShot('users-phone');
    const rows = await page.evaluate(() => [...document.querySelectorAll('#user-rows tr')].map((tr) => {
      const buttons = [...tr.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
      return { height: tr.getBoundingClientRect().height, tops: buttons.map((b) => b.top), button: buttons[0].height };
    }));
    for (const [i, row] of rows.entries()) {
      // Six buttons in at most two lines; a cell is padded 16 px above and below, a button
      // has 2 px above and below it.
      assert.equal(row.tops.length, 6);
      assert.ok(new Set(row.tops).size <= 2, `row ${i}: button tops ${row.tops}`);
      assert.ok(row.height <= 32 + 2 * (row.button + 4) + 1, `row ${i}: ${row.height} px high`);
    }

    // The table is wider than its card and scrolls sideways, under the name.
    const wrap = page.locator('#users .table-wrap');
    const wide = await wrap.evaluate((w) => w.scrollWidth > w.clientWidth);
    assert.equal(wide, true);
    await wrap.evaluate((w) => { w.scrollLeft = w.scrollWidth; });
    const seen = await wrap.evaluate((w) => {
      const box = (e) => e.getBoundingClientRect();
      const tr = w.querySelector('#user-rows tr');
      const name = box(tr.cells[0]);
      const centre = document.elementFromPoint((name.left + name.right) / 2, (name.top + name.bottom) / 2);
      return {
        scrolled: w.scrollLeft,
        wrap: box(w),
        name,
        heading: box(w.querySelector('th')),
        second: box(tr.cells[1]),
        onTop: centre !== null && centre.closest('td') === tr.cells[0],
      };
    });
    assert.ok(seen.scrolled > 0);
    assert.ok(seen.name.left >= seen.wrap.left && seen.name.right <= seen.wrap.right,
              `name at ${seen.name.left}..${seen.name.right}, table ${seen.wrap.left}..${seen.wrap.right}`);
    assert.equal(seen.heading.left, seen.name.left);
    assert.ok(seen.second.left < seen.name.right, 'the next column passed beneath the name');
    assert.equal(seen.onTop, true);
    await viewShot('users-phone-scrolled');
    await wrap.evaluate((w) => { w.scrollLeft = 0; });
  } finally {
    await page.setViewportSize(size);
  }
});

// The buttons of the users table's rows in the window, with the table scrolled sideways to
// `at` (start, middle or end): for each, whether its centre lies in the table's visible part
// (inside the scrolling box, right of the sticky name), whether it lies there whole, and
// whether a tap at its centre finds it; and the names and addresses cut short whose title does
// not hold their whole text.
function tapTargets(at) {
  return page.evaluate((at) => {
    const wrap = document.querySelector('#users .table-wrap');
    const end = wrap.scrollWidth - wrap.clientWidth;
    wrap.scrollLeft = { start: 0, middle: end / 2, end }[at];
    const box = wrap.getBoundingClientRect();
    const buttons = [];
    for (const tr of document.querySelectorAll('#user-rows tr[data-id]')) {
      const name = tr.cells[0].getBoundingClientRect();
      for (const button of tr.querySelectorAll('button')) {
        const b = button.getBoundingClientRect();
        const x = (b.left + b.right) / 2;
        const y = (b.top + b.bottom) / 2;
        if (y < 0 || y > window.innerHeight) continue;
        buttons.push({
          what: `${tr.dataset.name} ${button.textContent} at ${b.left}..${b.right}, name ..${name.right}, table ..${box.right}`,
          row: tr.dataset.id,
          inView: x > name.right && x < box.right,
          whole: b.left >= name.right - 0.5 && b.right <= box.right + 0.5,
          hit: document.elementFromPoint(x, y) === button,
        });
      }
    }
    const untitled = [...document.querySelectorAll('#user-rows td:first-child :is(strong, small)')]
      .filter((e) => e.scrollWidth > e.clientWidth && e.title !== e.textContent)
      .map((e) => e.textContent);
    return { scrolled: wrap.scrollLeft, end, buttons, untitled };
  }, at);
}

// Waits until the shade at the users table's right edge shows, or does not (`shown`). The
// script updates it on the scroll event, which comes after the scroll itself.
async function shade(shown, what) {
  await page.waitForFunction((visibility) => {
    const frame = document.querySelector('#users .table-frame');
    return getComputedStyle(frame, '::after').visibility === visibility;
  }, shown ? 'visible' : 'hidden', { timeout: 10000 })
    .catch(() => assert.fail(`${what}: the shade ${shown ? 'does not show' : 'shows'}`));
}

// Account addresses of 50 to 62 characters, as long as people's get: the table sizes the
// name column to the longest.
const LONG_ADDRESSES = [
  'mail0.zhang.weiming', 'mail1.li.xiaoming.labs', 'mail2.chen.jing.phonetics',
  'mail3.wang.fang.grad.schools', 'mail4.zhao.lei.linguistics.labs',
].map((local) => `${local}@graduate.university.example.cn`);

// Every window width from phones to desktops in steps of 20 px, and the common sizes between.
const TAP_WIDTHS = [...new Set([
  ...Array.from({ length: 57 }, (_, i) => 320 + 20 * i), 390, 768, 1024, 1366,
])].sort((a, b) => a - b);
const TAP_SHOTS = new Set([390, 540, 768, 1024, 1366]);

test('a tap on a users table button finds it at every width and sideways scroll, and scrolled to the end all show', async () => {
  assert.deepEqual(LONG_ADDRESSES.map((a) => a.length), [50, 53, 56, 59, 62]);
  // At the top of the first page, the newest.
  const create = LONG_ADDRESSES.map((email, i) => ['/admin/api/users', 'POST', {
    name: `mail${i}`, email, password: 'filler-pass-1', role: 'user',
  }]);
  assert.deepEqual(new Set(await adminFetch(create)), new Set([200]));
  const size = page.viewportSize();
  try {
    await page.setViewportSize({ width: TAP_WIDTHS[0], height: 800 });
    await firstUsersPage();
    // A notice would cover the top of the window once it scrolls.
    await page.locator('#notice').evaluate((n) => { n.hidden = true; });
    for (const width of TAP_WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await page.evaluate(() => window.scrollTo(0, 0));
      // The rows at the top of the window, then the last rows of the page.
      for (const rowsAt of ['top', 'bottom']) {
        if (rowsAt === 'bottom') {
          await page.locator('#user-rows tr').last().evaluate((tr) => tr.scrollIntoView({ block: 'end' }));
        }
        for (const at of ['start', 'middle', 'end']) {
          const { scrolled, end, buttons, untitled } = await tapTargets(at);
          const where = `${width}, rows at the ${rowsAt}, scrolled to the ${at} (${scrolled} of ${end})`;
          // Phones scroll the table sideways; a wide desktop window holds all of it.
          if (width <= 500) assert.ok(end > 0, `${where}: the table does not scroll`);
          if (width >= 1440) assert.equal(end, 0, `${where}: the table scrolls`);
          const rows = new Set(buttons.map((b) => b.row));
          assert.ok(rows.size >= 3, `${where}: ${rows.size} rows in the window`);
          // Some button of every row shows, wherever the table is scrolled: none hides it all.
          // Only below 360 px (a frame under 300 px), before any scroll, the name, role and
          // size columns fill the frame: the shade says there is more.
          for (const row of at !== 'start' || width >= 360 ? rows : []) {
            assert.ok(buttons.some((b) => b.row === row && b.inView), `${where}: no button of a row in view`);
          }
          for (const b of buttons) {
            if (b.inView) assert.ok(b.hit, `${where}: a tap misses ${b.what}`);
            if (at === 'end') assert.ok(b.whole && b.hit, `${where}: not all of ${b.what} shows`);
          }
          // A name or address cut short has all of it in its title.
          assert.deepEqual(untitled, [], where);
          // The shade at the right edge says there is more, until there is not.
          await shade(end > 0 && at !== 'end', where);
          if (rowsAt === 'top' && TAP_SHOTS.has(width)) await viewShot(`users-taps-${width}-${at}`);
        }
      }
    }
  } finally {
    await page.locator('#users .table-wrap').evaluate((w) => { w.scrollLeft = 0; });
    await page.setViewportSize(size);
  }
});

// Where the notice and the row of the user `id` lie: `ok` when both are wholly in the window
// (a deleted row aside), the row clear of the notice.
function noticeAndRow(id) {
  const inWindow = (r) => r.height > 0 && r.top >= -0.5 && r.bottom <= window.innerHeight + 0.5;
  const notice = document.getElementById('notice').getBoundingClientRect();
  const tr = document.querySelector(`#user-rows tr[data-id="${id}"]`);
  const row = tr && tr.getBoundingClientRect();
  const clear = (r) => r.top >= notice.bottom - 0.5 || r.bottom <= notice.top + 0.5;
  return {
    ok: inWindow(notice) && (!row || (inWindow(row) && clear(row))),
    where: `notice ${notice.top}..${notice.bottom}, row ${row ? `${row.top}..${row.bottom}` : 'gone'}, window ${window.innerHeight}`,
  };
}

// Every action of a users table row that reports through the notice, in an order that leaves
// the user as it was until the last one deletes it. `answer` answers its confirm or prompt
// (the user's name for a prompt); `then` finishes it after the click; `shot` names its
// screenshot.
const ROW_ACTIONS = [
  { button: '停用', answer: true, notice: '用户信息已更新', shot: 'lock' },
  { button: '启用', answer: true, notice: '用户信息已更新' },
  { button: '设为管理员', answer: true, notice: '用户信息已更新' },
  { button: '降为用户', answer: true, notice: '用户信息已更新' },
  {
    button: '改密',
    notice: '用户信息已更新',
    async then() {
      await page.locator('#password-dialog').waitFor({ state: 'visible' });
      await page.fill('#password-form [name=password]', 'filler-pass-2');
      await page.click('#password-form button[value=confirm]');
    },
  },
  { button: '重置保险箱', answer: 'name', notice: '保险箱已重置，删除 0 个同步包；用户需重新登录并建立新密钥。' },
  {
    button: '设备',
    notice: '全部设备已下线',
    shot: 'revoke',
    async then() {
      await page.locator('#devices').waitFor({ state: 'visible' });
      const question = answerDialog(true);
      await page.click('#revoke');
      await question;
    },
  },
  { button: '删除', answer: 'name', notice: '用户信息已更新' },
];

test('the outcome of an action far down the users table shows in the window, beside its row', async () => {
  const size = page.viewportSize();
  try {
    for (const { width, height } of [{ width: 1366, height: 768 }, { width: 390, height: 844 }]) {
      await page.setViewportSize({ width, height });
      await firstUsersPage();
      const tr = page.locator('#user-rows tr').nth(45);
      const { id, name } = await tr.evaluate((e) => e.dataset);
      const row = page.locator(`#user-rows tr[data-id="${id}"]`);
      for (const { button, answer, notice: expected, then, shot } of ROW_ACTIONS) {
        const what = `${width}: ${button}`;
        await page.locator('#notice').evaluate((n) => { n.hidden = true; });
        await row.evaluate((e) => e.scrollIntoView({ block: 'center' }));
        // The notice's place, at the top of the page, is out of sight.
        assert.ok(await page.evaluate(() => window.scrollY) > height, `${what}: the page is not scrolled`);
        const question = answer === undefined ? null : answerDialog(answer === 'name' ? name : answer);
        await row.locator('button', { hasText: button }).click();
        if (question) await question;
        if (then) await then();
        assert.equal(await expectNotice(expected), false, what);
        let seen;
        await waitFor(async () => (seen = await page.evaluate(noticeAndRow, id)).ok, 10000, what)
          .catch(() => assert.fail(`${what}: ${seen.where}`));
        if (shot) await viewShot(`notice-${width}-${shot}`);
      }
      assert.equal(await row.count(), 0, `${width}: ${name} deleted`);
    }
  } finally {
    await page.setViewportSize(size);
  }
});

// The sync records on the page at phone width, each cell measured: how many lines it takes,
// and whether its first text (the action's label in the 操作 column) keeps to one line.
async function recordsAtPhoneWidth(shot) {
  const size = page.viewportSize();
  try {
    await page.setViewportSize({ width: 390, height: 844 });
    const cells = await page.evaluate(() => [...document.querySelectorAll('#event-rows tr')].flatMap((tr) =>
      [...tr.cells].map((td, column) => {
        const rects = [];
        const texts = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
        let firstLines = 0;
        for (let node = texts.nextNode(); node; node = texts.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          const boxes = [...range.getClientRects()].filter((r) => r.width > 0);
          if (firstLines === 0) firstLines = boxes.length;
          rects.push(...boxes);
        }
        // Boxes that overlap from top to bottom stand on one line.
        rects.sort((a, b) => a.top - b.top);
        let lines = 0;
        let bottom = -Infinity;
        for (const r of rects) {
          if (r.top >= bottom - 1) lines += 1;
          bottom = Math.max(bottom, r.bottom);
        }
        return { column, text: td.innerText.replace(/\s+/g, ' '), lines, firstLines };
      })));
    // The top of the table, scrolled to its last columns.
    await page.locator('#events .table-wrap').evaluate((w) => {
      window.scrollTo(0, 0);
      w.scrollLeft = w.scrollWidth;
    });
    await viewShot(shot);
    return cells;
  } finally {
    await page.locator('#events .table-wrap').evaluate((w) => { w.scrollLeft = 0; });
    await page.setViewportSize(size);
  }
}

test('sync records page by 100 with their labels', async () => {
  // Enough admin changes for a second page.
  const alice = await page.evaluate(async () => {
    const r = await fetch('/admin/api/users?q=alice');
    return (await r.json()).users[0].id;
  });
  const updates = Array.from({ length: 60 }, () => [`/admin/api/users/${alice}`, 'PATCH', {}]);
  assert.deepEqual(new Set(await adminFetch(updates)), new Set([200]));

  await openTab('同步记录', 'events');
  await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length === 100);
  // Newest first; records of one second have no order among them, so take the newest update.
  const first = await page.locator('#event-rows tr', { hasText: '修改用户' }).first().innerText();
  assert.match(first, /admin/);
  assert.match(first, /修改用户/);
  assert.match(first, /200/);
  assert.match(first, /— \/ 0\.0 KiB/);
  assert.equal(await page.isDisabled('#events-prev'), true);
  assert.equal(await page.isDisabled('#events-next'), false);
  await screenshot('events');
  const cells = await recordsAtPhoneWidth('events-390');

  await page.click('#events-next');
  await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length < 100);
  assert.ok(requests.at(-1).url.endsWith('/admin/api/events?offset=100'));
  assert.equal(await page.isDisabled('#events-prev'), false);
  assert.equal(await page.isDisabled('#events-next'), true);
  const older = await text('#event-rows');
  // The oldest records: the failed login (no account) and the first creations.
  assert.match(older, /系统/);
  assert.match(older, /登录/);
  assert.match(older, /401/);
  assert.match(older, /新建用户/);
  await page.waitForFunction(() => document.querySelector('#event-rows .pill.locked') !== null);
  cells.push(...await recordsAtPhoneWidth('events-390-older'));
  // In a table that scrolls sideways at this width, no cell stands its words a character a
  // line: each takes one or two lines, and an action's label one.
  for (const { column, text: seen, lines, firstLines } of cells) {
    assert.ok(lines <= 2, `${seen}: ${lines} lines`);
    if (column === 3) assert.equal(firstLines, 1, `${seen}: the label takes ${firstLines} lines`);
  }
  const labels = new Set(cells.filter((c) => c.column === 3).map((c) => c.text.split(' ')[0]));
  for (const label of ['重置保险箱密钥', '新建用户', '修改用户', '登录']) assert.ok(labels.has(label), label);

  await page.click('#events-prev');
  await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length === 100);
  await page.click('#events-refresh');
  await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length === 100);
});

test('backups: a backup started, listed by the periodic refresh, and the restore command', async () => {
  // The instance backed itself up at start. With the schedule off and that file gone, the
  // list starts empty.
  assert.deepEqual(await adminFetch([['/admin/api/settings', 'PUT', { backup_enabled: false }]]), [200]);
  const deadline0 = Date.now() + 15000;
  while (Date.now() < deadline0) {
    const state = await page.evaluate(async () => (await (await fetch('/admin/api/backups')).json()).state);
    if (!state.running) break;
    await page.waitForTimeout(100);
  }
  const folder = path.join(server.dataDir, 'backups');
  for (const name of fs.existsSync(folder) ? fs.readdirSync(folder) : []) fs.rmSync(path.join(folder, name));

  await openTab('备份与恢复', 'backups');
  await page.waitForFunction(() => document.getElementById('backup-state').textContent !== '');
  assert.equal(await text('#backup-state'), '每 12 小时 · 保留 60 天');
  assert.equal(await text('#backup-rows'), '尚无完整备份');
  assert.equal(await text('#restore-command'), '暂无完整备份可选');
  assert.equal(await page.isDisabled('#restore-copy'), true);

  // Every text the status line shows from here on.
  await page.evaluate(() => {
    const line = document.getElementById('backup-state');
    window.backupLines = [];
    new MutationObserver(() => window.backupLines.push(line.textContent))
      .observe(line, { childList: true, characterData: true, subtree: true });
  });
  const lists = () => requests.filter((r) => r.url.endsWith('/admin/api/backups') && r.method === 'GET').length;
  const listsBefore = lists();
  await page.click('#backup-now');
  assert.equal(await expectNotice('备份已启动'), false);
  // No click after this one: the 4-second refresh lists again by itself and brings the finished
  // backup in.
  const deadline = Date.now() + 15000;
  while (lists() < listsBefore + 3 && Date.now() < deadline) await page.waitForTimeout(100);
  assert.ok(lists() >= listsBefore + 3, `${lists() - listsBefore} list requests`);
  await page.waitForFunction(() => document.querySelector('#backup-rows td.empty') === null, null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('backup-state').textContent === '每 12 小时 · 保留 60 天');
  const lines = await page.evaluate(() => window.backupLines);
  assert.ok(lines.every((l) => l === '正在备份…' || l === '每 12 小时 · 保留 60 天'), lines.join(' | '));
  assert.equal(await page.isDisabled('#backup-now'), false);

  const cells = await page.locator('#backup-rows tr').first().locator('td').allInnerTexts();
  const name = cells[0];
  assert.match(name, /^vnsync-[0-9a-f-]{36}\.jsonl\.gz$/);
  assert.match(cells[2], /^\d+\.\d (KiB|MiB)$/);
  assert.equal(await page.inputValue('#restore-file'), name);
  assert.equal(await text('#restore-command'),
    `velnor-sync-server --data-dir "/var/lib/VelNorSync-Restored" restore "<数据目录>/backups/${name}"`);

  await page.fill('#restore-dir', '  /srv/restored  ');
  assert.equal(await text('#restore-command'),
    `velnor-sync-server --data-dir "/srv/restored" restore "<数据目录>/backups/${name}"`);
  await page.fill('#restore-dir', '   ');
  assert.equal(await text('#restore-command'),
    `velnor-sync-server --data-dir "/var/lib/VelNorSync-Restored" restore "<数据目录>/backups/${name}"`);

  await page.click('#restore-copy');
  assert.equal(await expectNotice('已复制所选备份的恢复命令；请在新的数据目录执行。'), false);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    `velnor-sync-server --data-dir "/var/lib/VelNorSync-Restored" restore "<数据目录>/backups/${name}"`);
  await screenshot('backups');
  assert.deepEqual(await adminFetch([['/admin/api/settings', 'PUT', { backup_enabled: true }]]), [200]);
});

test('settings: filled from the status, a quota change saved without a restart', async () => {
  await openTab('服务设置', 'settings');
  assert.equal(await page.inputValue('#settings-form [name=listen]'), server.listen);
  assert.equal(await page.inputValue('#settings-form [name=public_url]'), server.url);
  assert.equal(await page.inputValue('#settings-form [name=quota_mb]'), '75');
  assert.equal(await page.isChecked('#settings-form [name=registration]'), false);
  assert.equal(await page.isChecked('#settings-form [name=backup_enabled]'), true);
  assert.equal(await text('#database-line'), `数据库：SQLite（内置） · 监听 ${server.listen}`);
  assert.equal(await text('#tls-line'), '未配置 TLS；服务当前使用 HTTP。');
  await screenshot('settings');

  await page.fill('#settings-form [name=quota_mb]', '100');
  await page.check('#settings-form [name=registration]');
  await page.click('#settings-form button[type=submit]');
  assert.equal(await expectNotice('设置已保存并生效'), false);
  const put = requests.filter((r) => r.method === 'PUT').at(-1);
  assert.deepEqual(JSON.parse(put.body), {
    listen: server.listen, public_url: server.url, registration: true, backup_enabled: true,
    backup_hours: 12, backup_days: 60, backup_max_mb: 2048, audit_days: 90, quota_mb: 100,
    restart: false,
  });
  const status = await page.evaluate(async () => (await (await fetch('/admin/api/status')).json()).config);
  assert.equal(status.quota_mb, 100);
  assert.equal(status.registration, true);
  // No navigation follows a save that needs no restart.
  await page.waitForTimeout(6500);
  assert.equal(new URL(page.url()).pathname, '/admin');
  assert.equal(await visible('#settings'), true);
});

test('the certificate import asks for both files', async () => {
  // The browser's own check stops an empty form; the script's check stands behind it.
  await page.evaluate(() => document.getElementById('tls-form').noValidate = true);
  await page.click('#tls-form button[type=submit]');
  assert.equal(await expectNotice('请选择证书和私钥文件'), true);
});

test('a restart is confirmed, then the console opens itself again after 6 seconds', async () => {
  const declined = answerDialog(false);
  await page.click('#restart');
  assert.equal(await declined, '确认重启同步服务？同步请求会短暂中断。');
  const question = answerDialog(true);
  await page.click('#restart');
  await question;
  const asked = Date.now();
  assert.equal(await expectNotice('已安排重启，正在打开服务地址…'), false);
  await page.waitForEvent('framenavigated', { timeout: 15000 });
  assert.ok(Date.now() - asked >= 5500, `${Date.now() - asked} ms`);
  assert.equal(page.url(), `${server.url}/admin`);
  // The session survived: the reloaded page opens the overview.
  await page.locator('#overview').waitFor({ state: 'visible' });
});

test('logging out returns to the login view and ends the session', async () => {
  await page.click('#logout');
  await page.locator('#login').waitFor({ state: 'visible' });
  assert.equal(await visible('#nav'), false);
  assert.equal(await text('#title'), '管理登录');
  const status = page.waitForResponse((r) => r.url().endsWith('/admin/api/status'));
  await page.reload();
  assert.equal((await status).status(), 401);
  await page.locator('#login').waitFor({ state: 'visible' });
});

test('the content security policy held throughout, and the script threw nothing', async () => {
  assert.deepEqual(violations, []);
  assert.deepEqual(pageErrors, []);
  for (const name of ['login', 'overview', 'users', 'events', 'backups', 'settings']) {
    assert.ok(fs.statSync(path.join(shots, `${name}.png`)).size > 0, name);
  }
  // The watch itself works: an inline style attribute is reported.
  await page.evaluate(() => { document.getElementById('notice').innerHTML = '<span style="color:red">x</span>'; });
  const deadline = Date.now() + 5000;
  while (violations.length === 0 && Date.now() < deadline) await page.waitForTimeout(50);
  assert.ok(violations.some((v) => /style-src/.test(v)), violations.join(' | '));
});
