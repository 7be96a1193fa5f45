// The live view's page in Debian's headless Chromium, driven through the DevTools
// protocol by playwright-core: the panel shows the clock and follows it, a control
// on the page changes the board, a firmware failure shows, and the page loads
// nothing from anywhere but the board.
//   VBOARD      the vboard program
//   FIRMWARE    the folder with Tessaly.elf and vboard-testfw/vbtest_fault.elf
//   SCREENSHOT  where the picture of the page goes
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {chromium} from 'playwright-core';

const kPatience = 90_000;  // a shared machine may run the board slowly

// `vboard IMAGE --serve 0`: resolves to the board's process and URL.
function serve(image, pace) {
  const child = spawn(process.env.VBOARD, [image, '--serve', '0', '--pace', String(pace)],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/http:\/\/127\.0\.0\.1:[0-9]+\//);
      if (m) resolve({child, url: m[0]});
    });
    child.on('exit', (code) => reject(new Error('vboard ended with ' + code + ' before serving: ' + out)));
  });
}

function stop(child) {
  return new Promise((resolve) => {
    child.once('exit', (code) => resolve(code));
    child.kill('SIGTERM');
  });
}

// Debian's Chromium with a new empty profile and nothing that calls out.
async function openBrowser(t) {
  const profile = mkdtempSync(path.join(tmpdir(), 'vboard-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: {width: 1100, height: 1000},
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  t.after(async () => {
    await context.close();
    rmSync(profile, {recursive: true, force: true});
  });
  return context;
}

// Every request the page makes, so none may leave the board.
function watchRequests(page, url) {
  const elsewhere = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(url) && !r.url().startsWith('data:')) elsewhere.push(r.url());
  });
  return elsewhere;
}

const panelText = (page) => page.locator('#panel-text').textContent();

// The panel's picture and its time line, taken together.
const shown = (page) => page.evaluate(() => ({
  src: document.getElementById('panel').src,
  time: document.getElementById('panel-text').textContent.split('\n').find((l) => l.startsWith('当前时间')),
}));

// How many of the panel image's pixels are not black, as the browser decoded it.
const litPixels = (page) => page.evaluate(() => {
  const img = document.getElementById('panel');
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0);
  const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) lit += data[i] || data[i + 1] || data[i + 2] ? 1 : 0;
  return {width: img.naturalWidth, height: img.naturalHeight, lit};
});

test('the page shows the clock live and its sensor control reaches the panel', {timeout: 4 * kPatience},
     async (t) => {
  const {child, url} = await serve(path.join(process.env.FIRMWARE, 'Tessaly.elf'), 4);
  let stopped = false;
  t.after(() => stopped || stop(child));
  const page = await (await openBrowser(t)).newPage();
  const elsewhere = watchRequests(page, url);
  await page.goto(url);

  // the clock on the panel
  await page.waitForFunction(() => document.getElementById('panel-text').textContent.includes('当前温度 : 23.0℃'),
                             null, {timeout: kPatience});
  const first = await panelText(page);
  assert.match(first, /当前日期 : 2021年10月18日/);
  const picture = await litPixels(page);
  assert.equal(picture.width, 240);
  assert.equal(picture.height, 320);
  assert.ok(picture.lit > 1000, `only ${picture.lit} pixels lit`);

  // it updates without a reload: the seconds go on, and the picture with them
  const before = await shown(page);
  await page.waitForFunction((time) => {
    const text = document.getElementById('panel-text').textContent;
    return !text.split('\n').includes(time);
  }, before.time, {timeout: kPatience});
  const after = await shown(page);
  assert.notEqual(after.time, before.time);
  assert.notEqual(after.src, before.src);
  assert.match(await page.locator('#time').textContent(), /^[0-9.]+ s$/);

  // a sensor change made on the page reaches the board and its panel
  await page.locator('#temperature').fill('31.5');
  await page.locator('#humidity').fill('55.0');
  await page.locator('#sensor-set').click();
  await page.waitForFunction(() => {
    const text = document.getElementById('panel-text').textContent;
    return text.includes('当前温度 : 31.5℃') && text.includes('当前湿度 : 55.0%');
  }, null, {timeout: kPatience});
  assert.equal(await page.locator('#sensor').textContent(), '31.5,55.0');
  assert.match(await page.locator('#message').textContent(), /done/);

  // a change made through the API (another page, a script) shows in the page's fields
  const response = await fetch(url + 'control', {method: 'POST', body: JSON.stringify({sensor: '24.5,40.0'})});
  assert.equal(response.status, 200);
  await page.waitForFunction(() => document.getElementById('temperature').value === '24.5' &&
                                 document.getElementById('humidity').value === '40.0', null, {timeout: kPatience});
  // the pace asked, and the pace reached once the board has run a while
  await page.waitForFunction(() => /^asked 4×, reached [0-9.]+×$/.test(document.getElementById('pace').textContent),
                             null, {timeout: kPatience});

  if (process.env.SCREENSHOT) await page.screenshot({path: process.env.SCREENSHOT, fullPage: true});
  assert.deepEqual(elsewhere, []);
  stopped = true;
  assert.equal(await stop(child), 0);
});

test('the page shows a firmware failure and a refused control', {timeout: 2 * kPatience}, async (t) => {
  const {child, url} = await serve(path.join(process.env.FIRMWARE, 'vboard-testfw', 'vbtest_fault.elf'), 1);
  t.after(() => stop(child));
  const page = await (await openBrowser(t)).newPage();
  await page.goto(url);
  await page.locator('#failure').waitFor({state: 'visible', timeout: kPatience});
  assert.match(await page.locator('#failure').textContent(), /undefined instruction/);
  assert.equal(await page.locator('#status').textContent(), 'firmware failed');

  await page.locator('#temperature').fill('300');  // more than the sensor's byte holds
  await page.locator('#sensor-set').click();
  await page.waitForFunction(() => document.getElementById('message').classList.contains('error'), null,
                             {timeout: kPatience});
  assert.match(await page.locator('#message').textContent(), /"300,45.0"/);
});
