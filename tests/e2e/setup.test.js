// The setup page in the browser: the token taken from the address, the PostgreSQL field, a
// wrong token, a setup that ends on the new console, and a fragment that does not decode.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Server, freePort, launchBrowser, outputDir, waitFor } = require('./support');

const SETUP = 'http://127.0.0.1:8788';

test('setup page from the token link to the new console', async () => {
  const out = outputDir('setup');
  const server = new Server();
  const browser = await launchBrowser();
  try {
    await server.listening(8788);
    const token = fs.readFileSync(server.file('setup-token.txt'), 'utf8');
    const page = await browser.context.newPage();

    await page.goto(`${SETUP}/#${encodeURIComponent(token)}`);
    assert.equal(await page.inputValue('[name=token]'), token);
    assert.equal(page.url(), `${SETUP}/`);
    assert.equal(await page.title(), '岚序同步服务 · 初次配置');

    assert.equal(await page.isVisible('#pg'), false);
    await page.selectOption('[name=database]', 'postgres');
    assert.equal(await page.isVisible('#pg'), true);
    await page.selectOption('[name=database]', 'sqlite');
    assert.equal(await page.isVisible('#pg'), false);
    await page.screenshot({ path: path.join(out, 'form.png'), fullPage: true });

    const port = await freePort();
    await page.fill('[name=listen]', `127.0.0.1:${port}`);
    await page.fill('[name=public_url]', `http://127.0.0.1:${port}/`);
    await page.fill('[name=name]', 'admin');
    await page.fill('[name=password]', 'password1');

    await page.fill('[name=token]', token.slice(1));
    await page.click('#submit');
    await page.waitForSelector('#notice.error');
    assert.equal(await page.textContent('#notice'), '初始化口令不正确');
    assert.equal(await page.isEnabled('#submit'), true);
    await page.screenshot({ path: path.join(out, 'wrong-token.png'), fullPage: true });

    await page.fill('[name=token]', token);
    await page.click('#submit');
    await waitFor(async () => (await page.textContent('#notice')) === '配置成功，正在打开管理后台…',
                  10000, 'the success notice');
    assert.equal(await page.isEnabled('#submit'), false);
    await page.waitForURL(`http://127.0.0.1:${port}/admin`, { timeout: 20000 });
    await page.waitForLoadState('load');
    assert.equal(fs.existsSync(server.file('setup-token.txt')), false);
    assert.equal(fs.existsSync(server.file('config.json')), true);
    await page.screenshot({ path: path.join(out, 'console.png'), fullPage: true });
  } finally {
    await browser.close();
    assert.equal(await server.stop(), 0, server.stderr);
  }
});

// A fragment that does not decode must not stop the script: without its handlers the form
// would be sent by the browser itself, and the token and password would end up in the address.
test('a malformed fragment is dropped, and the password never reaches the address', async () => {
  const server = new Server();
  const browser = await launchBrowser();
  try {
    await server.listening(8788);
    const token = fs.readFileSync(server.file('setup-token.txt'), 'utf8');
    const password = 'password1';
    const page = await browser.context.newPage();
    const errors = [];
    const addresses = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) addresses.push(frame.url()); });
    page.on('request', (r) => addresses.push(r.url()));

    await page.goto(`${SETUP}/?q=1#%E0%A4%A`);
    assert.equal(page.url(), `${SETUP}/`);
    assert.equal(await page.inputValue('[name=token]'), '');
    assert.deepEqual(errors, []);

    const port = await freePort();
    await page.fill('[name=listen]', `127.0.0.1:${port}`);
    await page.fill('[name=public_url]', `http://127.0.0.1:${port}`);
    await page.fill('[name=name]', 'admin');
    await page.fill('[name=password]', password);
    await page.locator('[name=token]').pressSequentially(token);
    await page.click('#submit');
    await waitFor(async () => (await page.textContent('#notice')) === '配置成功，正在打开管理后台…',
                  10000, 'the success notice');
    await page.waitForURL(`http://127.0.0.1:${port}/admin`, { timeout: 20000 });
    await page.waitForLoadState('load');
    addresses.push(page.url());

    for (const address of addresses) {
      assert.ok(!address.includes(password) && !address.includes(token), address);
    }
    // The fragment was taken out of the address as the page loaded.
    assert.ok(addresses.includes(`${SETUP}/`), addresses.join(' '));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await server.stop(), 0, server.stderr);
  }
});
