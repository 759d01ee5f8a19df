// The start pages in a real browser, headless Chromium against the real
// server (korimo --console on a port of the test's own, in a temporary folder
// with a copy of the repository's root/), with the chat's Refresh at 1 s.
//
// The start page (root/index.html) at a desktop size and at a phone's size
// with mobile emulation, on the event stream: a post from one page shows in
// another that never reloads and never asks for the chat view; the writer's
// line is confirmed by its id, whichever comes first, the line or the answer;
// a slow, flood or read-only answer is shown to the writer, and a handle
// under the operator's name is refused with the text kept; a Japanese post with a
// handle and a colour reaches the chat view's bytes as the old form sends
// them (through say.cgi and through the form); hostile markup in a line
// neither covers the message field nor runs; an emoji does not cut the
// message; posted markup stays in its line, <br> as text; the page follows
// clearing, deleting, Update and the cap, and marks the operator's lines.
// With the stream refused or silent, the page polls the chat view and posts
// through the form; a tab hidden for a minute gives its stream up and
// catches up when shown again, and a resync is taken as the whole chat
// without the lines shown being made again. The two-frame page
// (root/frames.html) is what a browser without script gets. Posted markup
// that could act (scripts, handlers, forms, images named as the refresh
// form, refreshes, styles) does nothing in the chat view or the frames
// page, with markup kept simple; with markup as typed, the chat view's
// policy still lets no posted script run.
//
// Every wait is on the page's or the server's own state, up to STEP_MS.
// Needs: KORIMO_BIN (the server binary), /usr/bin/chromium, npm ci here.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { startKorimo, chromiumOptions } from './server.mjs';

const STEP_MS = 20000;  // any single wait
const TEST_MS = 120000; // a whole test

// The sizes the start page is tried at.
const SIZES = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
};

let server;
let browser;
let base;
const operator = (...commands) => server.operator(...commands);

// The operator's line ids whose text includes `text` (/lines).
async function lineIds(text) {
  const out = await operator('/lines');
  return out.split('\n').filter((l) => /^\d+\t/.test(l) && l.includes(text)).map((l) => l.split('\t')[0]);
}

before(async () => {
  assert.ok(process.env.KORIMO_BIN, 'set KORIMO_BIN to the korimo binary');
  // Every page here posts from 127.0.0.1: the flood rule is off but where
  // a test sets it.
  server = await startKorimo(process.env.KORIMO_BIN, STEP_MS, ['--flood', 'off']);
  base = server.base;
  await operator('/refresh 1', '/update');
  browser = await chromium.launch(chromiumOptions(STEP_MS));
});

after(async () => {
  try {
    if (browser) await browser.close();
  } finally {
    if (server) await server.stop();
  }
});

async function newContext(options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(STEP_MS);
  return context;
}

// How a test lets the page's stream open: as the server answers it,
// refused, or never answered (a proxy that holds it back).
const STREAM = {
  open: null,
  refused: (route) => route.fulfill({ status: 503, contentType: 'text/html', body: 'full' }),
  silent: () => {},
};

// The start page in a context of its own (its own stored handle), once it
// shows the chat: on the stream, or polling when the stream is not let
// open. The page counts its own loads, so a test can tell that it was never
// reloaded; page.requests lists the requests of the page and its frames
// ("METHOD /path"). The page's event streams are kept in window.streams,
// newest last, so that a test can send the page events of its own making.
async function openStartPage(size, extra = {}, stream = 'open', { clock = false } = {}) {
  const context = await newContext({ ...SIZES[size], ...extra });
  await context.addInitScript(() => {
    if (window !== window.top) return;  // the frame that takes the posts' answers
    sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') || 0) + 1));
    const Real = window.EventSource;
    window.streams = [];
    window.EventSource = class extends Real {
      constructor(...args) {
        super(...args);
        window.streams.push(this);
      }
    };
  });
  if (STREAM[stream]) await context.route('**/scripts/live.cgi', STREAM[stream]);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  page.requests = [];
  context.on('request', (r) => page.requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.locator(`html[data-transport="${stream === 'open' ? 'stream' : 'poll'}"][data-interval]`).waitFor({ state: 'attached' });
  return page;
}

function requestsFor(page, what) {
  return page.requests.filter((r) => r === what);
}

// Marks the lines on the page, so that a test can tell they stayed where
// they were rather than being made again.
function markLines(page) {
  return page.evaluate(() => { for (const li of document.querySelectorAll('#log li')) li.marked = true; });
}
function markedLines(page) {
  return page.evaluate(() => [...document.querySelectorAll('#log li')].filter((li) => li.marked).map((li) => li.dataset.text));
}

async function loads(page) {
  return Number(await page.evaluate(() => sessionStorage.getItem('loads')));
}

// The chat's lines as the page shows them (without echoes of posts not yet
// in the chat view), each "HANDLE> TEXT".
function shownLines(page) {
  return page.locator('#log li:not(.pending)').evaluateAll((els) => els.map((e) => e.dataset.text));
}

// Waits until a line of the chat that includes `text` is on the page.
async function lineOnPage(page, text) {
  const li = page.locator('#log li:not(.pending)', { hasText: text });
  await li.first().waitFor();
  return li;
}

// Waits until `test`, an expression over the shown lines `l`, holds. A
// test that throws on the way (a line not there yet: the stream's delete
// and line of a cap may land apart) does not hold yet.
async function waitForLines(page, test) {
  await page.waitForFunction((t) => {
    try {
      return new Function('l', `return ${t}`)(
        [...document.querySelectorAll('#log li:not(.pending)')].map((e) => e.dataset.text));
    } catch {
      return false;
    }
  }, test, { timeout: STEP_MS })
    .catch(async (e) => {
      throw new Error(`never ${test}: ${JSON.stringify(await shownLines(page))}\n${e.message}`);
    });
}

// Types a message and sends it as a user of that size would: Enter on a
// desktop, a tap on the button on a phone.
async function postFrom(page, size, text) {
  await page.locator('#msg').fill(text);
  if (size === 'phone') await page.locator('#compose button').tap();
  else await page.locator('#msg').press('Enter');
}

// Headless Chromium keeps every page visible; the test stands in for the
// reader switching tabs.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    if (h) {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    } else {
      delete document.hidden;
      delete document.visibilityState;
    }
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

for (const size of Object.keys(SIZES)) {
  describe(`start page, ${size}`, () => {
    test('is laid out for the screen, with the message field at hand', { timeout: TEST_MS }, async () => {
      const page = await openStartPage(size);
      try {
        const { width, height } = SIZES[size].viewport;
        assert.equal(await page.evaluate(() => document.characterSet), 'Shift_JIS');
        const layout = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth,
          innerWidth: window.innerWidth,
          font: parseFloat(getComputedStyle(document.querySelector('#log')).fontSize),
          msgFont: parseFloat(getComputedStyle(document.querySelector('#msg')).fontSize),
        }));
        // Not a 980 px page shrunk to fit: the page is as wide as the screen.
        assert.equal(layout.innerWidth, width);
        assert.ok(layout.scrollWidth <= width, `page wider than the screen: ${layout.scrollWidth}`);
        assert.ok(layout.font >= 16 && layout.msgFont >= 16, `text under 16 px: ${JSON.stringify(layout)}`);
        for (const sel of ['#msg', '#compose button']) {
          const box = await page.locator(sel).boundingBox();
          assert.ok(box.y + box.height <= height && box.y + box.height >= height - 100, `${sel} not at the bottom: ${JSON.stringify(box)}`);
          assert.ok(box.height >= 40, `${sel} too small to tap: ${JSON.stringify(box)}`);
        }
        // The handle and the colour wait behind their summary.
        assert.equal(await page.locator('#who').isVisible(), false);
        await page.locator('#me summary').click();
        assert.equal(await page.locator('#who').isVisible(), true);
      } finally {
        await page.context().close();
      }
    });

    test('a line posted in one page appears in another from the stream, neither reloading nor polling', { timeout: TEST_MS }, async () => {
      const writer = await openStartPage(size);
      const reader = await openStartPage(size);
      try {
        const text = `届いた ${size}`;
        await setHidden(reader, true);
        // The second is sent while the first may still wait for its answer.
        await postFrom(writer, size, `${text} 1`);
        await postFrom(writer, size, `${text} 2`);
        await lineOnPage(writer, `${text} 2`);
        await lineOnPage(reader, `${text} 2`);
        // Each echo gave way to its line, found by the id say.cgi answered:
        // one line each, in order, with the chat's ids.
        await writer.locator('#log li.pending').waitFor({ state: 'detached' });
        const ids = await lineIds(text);
        for (const page of [writer, reader]) {
          const lines = await page.locator('#log li', { hasText: text })
            .evaluateAll((els) => els.map((e) => [e.dataset.id, e.dataset.text.replace(/^.*> /, ''), e.className]));
          assert.deepEqual(lines, [[ids[0], `${text} 1`, ''], [ids[1], `${text} 2`, '']]);
        }
        // Told to screen readers, and counted in the hidden tab's title.
        assert.match(await reader.locator('#news[aria-live="polite"]').textContent(), new RegExp(`${text} 2`));
        assert.equal(await reader.title(), '(2) Korimo チャット');
        await setHidden(reader, false);
        assert.equal(await reader.title(), 'Korimo チャット');
        assert.equal(await loads(writer), 1);
        assert.equal(await loads(reader), 1);
        assert.equal(await writer.locator('#msg').inputValue(), '');
        // The stream alone brought the lines; the posts went to say.cgi.
        for (const page of [writer, reader]) assert.deepEqual(requestsFor(page, 'GET /scripts/status.cgi'), []);
        assert.deepEqual(writer.requests.filter((r) => r.startsWith('POST')), ['POST /scripts/say.cgi', 'POST /scripts/say.cgi']);
      } finally {
        await writer.context().close();
        await reader.context().close();
      }
    });

    test('the writer\'s line is confirmed by its id when it comes before the answer', { timeout: TEST_MS }, async () => {
      const page = await openStartPage(size);
      try {
        // say.cgi's answer is held until the line has come through the stream.
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        await page.route('**/scripts/say.cgi', async (route) => {
          const response = await route.fetch();
          await held;
          await route.fulfill({ response });
        });
        const text = `先に届く ${size}`;
        await postFrom(page, size, text);
        await lineOnPage(page, text);
        // Not yet known as the writer's: the echo waits beside it.
        assert.equal(await page.locator('#log li.pending', { hasText: text }).count(), 1);
        release();
        await page.locator('#log li.pending').waitFor({ state: 'detached' });
        const [id] = await lineIds(text);
        assert.deepEqual(await page.locator('#log li', { hasText: text }).evaluateAll((els) => els.map((e) => e.dataset.id)), [id]);
      } finally {
        await page.context().close();
      }
    });

    test('a slow, flood or read-only answer is shown to the writer, who can send again', { timeout: TEST_MS }, async () => {
      const page = await openStartPage(size);
      // rule, its end, the room as the page tells it (none for the flood
      // rule), the answer to a post, posts (with slow mode or one line a
      // minute, the second at the latest is refused)
      const cases = [
        ['/slow 30', '/slow 0', /低速モード: 30 秒に 1 回/, /低速モード.*あと \d+ 秒/, ['1', '2']],
        ['/flood 1/60', '/flood off', null, /続けて書き込みすぎ.*あと \d+ 秒/, ['1', '2']],
        ['/readonly on', '/readonly off', /読むだけ/, /読むだけ.*止められて/, ['1']],
      ];
      try {
        for (const [rule, end, room, answer, posts] of cases) {
          const text = `${rule} ${size}`;
          await operator(rule);
          if (room) await page.locator('#state', { hasText: room }).waitFor();
          for (const n of posts) await postFrom(page, size, `${text} ${n}`);
          const refused = page.locator('#log li.failed', { hasText: `${text} ${posts.at(-1)}` });
          await refused.waitFor();
          assert.match(await refused.locator('.note').textContent(), answer);
          await operator(end);
          await page.locator('#state:empty').waitFor({ state: 'attached' });
          const retry = page.locator('#log li.failed button');
          while (await retry.count()) await retry.first().click();
          await lineOnPage(page, `${text} ${posts.at(-1)}`);
          await page.locator('#log li.pending').waitFor({ state: 'detached' });
          assert.deepEqual((await shownLines(page)).filter((l) => l.includes(text)).map((l) => l.replace(/^.*> /, '')),
            posts.map((n) => `${text} ${n}`));
        }
      } finally {
        await operator('/slow 0', '/flood off', '/readonly off');
        await page.context().close();
      }
    });

    // Through say.cgi, and through the form when the stream is refused.
    for (const stream of ['open', 'refused']) {
      test(`Japanese text with a handle and a colour reaches the chat view byte for byte (stream ${stream})`, { timeout: TEST_MS }, async () => {
        // With an hour between refreshes, only the stream or the post's answer
        // can bring the line.
        await operator('/refresh 3600');
        const page = await openStartPage(size, {}, stream);
        const tag = `${size === 'phone' ? 'P' : 'D'}${stream === 'open' ? 'S' : 'F'}`;
        try {
          assert.equal(await page.getAttribute('html', 'data-interval'), '3600');
          await page.locator('#me summary').click();
          await page.locator('#who').fill('太郎');
          await page.locator('#pens label', { hasText: '赤' }).click();
          const text = `日本語のテスト①髙ｶﾅ～${tag}`;
          await postFrom(page, size, text);
          const line = await lineOnPage(page, text);
          assert.equal(await line.locator('.c-red').textContent(), text);
          assert.equal(await line.locator('.who').textContent(), '太郎');

          // What the old form would have sent: 太郎> <font color="red">日本語のテスト①髙ｶﾅ～</font> (
          const sent = Buffer.from('91be98593e203c666f6e7420636f6c6f723d22726564223e93fa967b8cea82cc8365835883678740fbfcb6c58160'
            + Buffer.from(tag).toString('hex') + '3c2f666f6e743e2028', 'hex');
          const view = await server.chatViewBytes();
          assert.ok(view.includes(sent), `chat view lacks the line's bytes:\n${view.toString('latin1')}`);

          // The handle and the colour are kept for the next visit.
          await page.reload({ waitUntil: 'load' });
          assert.equal(await page.locator('#who').inputValue(), '太郎');
          assert.equal(await page.locator('input[name="pen"]:checked').getAttribute('value'), 'Red');
          assert.match(await page.locator('#me summary').textContent(), /太郎・赤/);
        } finally {
          await operator('/refresh 1');
          await page.context().close();
        }
      });
    }

    test('hostile markup in a line neither covers the message field nor runs', { timeout: TEST_MS }, async () => {
      const page = await openStartPage(size);
      const token = `罠${size}`;
      try {
        await operator(
          `<div style="position:fixed;inset:0;z-index:2147483647;background:#f00" onclick="window.ran='click'">${token}</div>`
          + '<img src="/none.png" onerror="window.ran=\'img\'"><script>window.ran=\'script\'</script>'
          + '<font color="red" onmouseover="window.ran=\'font\'">赤字</font><font color="url(x)">色なし</font>'
          + '<b style="position:fixed;top:0;left:0;width:100vw;height:100vh">太字</b><a href="javascript:window.ran=1">リンク</a>'
          + '<s>消し</s>&lt;i&gt;&amp;&#9733;&#x2606;<!-- <b>隠れ</b> -->',
        );
        const line = await lineOnPage(page, token);
        // References read as the characters they name, and make no mark.
        assert.match(await line.textContent(), /赤字色なし太字リンク消し<i>&★☆\d\d:\d\d$/);
        // Only text, the colour and simple marks are left, without attributes
        // but the colour's; the operator's line is marked as such.
        const elements = await line.locator('*').evaluateAll((els) => els.map((e) =>
          [e.localName, ...[...e.attributes].map((a) => `${a.name}=${a.value}`)].join(' ')));
        assert.deepEqual(elements, ['span class=who', 'span class=c-red', 'b', 's', 'span class=at']);
        assert.equal(await line.getAttribute('class'), 'op');
        assert.equal(await page.locator('#log img, #log div, #log script, #log a').count(), 0);
        // The message field takes the taps and clicks: a line sent through it arrives.
        const box = await page.locator('#msg').boundingBox();
        assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.id, [box.x + box.width / 2, box.y + box.height / 2]), 'msg');
        if (size === 'phone') await page.locator('#msg').tap();
        else await page.locator('#msg').click();
        // The operator's name is the operator's alone: a post under it is
        // refused, the handle's panel opens saying why, and the text waits in
        // the message field; under another handle it goes in, as no
        // operator's line.
        await page.evaluate(() => { document.querySelector('#who').value = '管理者'; });
        await postFrom(page, size, `罠の後 ${size}`);
        await page.locator('#me[open] #name-note:not([hidden])').waitFor();
        assert.equal(await page.locator('#msg').inputValue(), `罠の後 ${size}`);
        assert.equal(await page.locator('#log li', { hasText: '罠の後' }).count(), 0);
        await page.locator('#who').fill(`客${size}`);
        assert.equal(await page.locator('#name-note').isHidden(), true);
        await postFrom(page, size, `罠の後 ${size}`);
        const after = await lineOnPage(page, `罠の後 ${size}`);
        assert.equal(await after.getAttribute('class'), null);
        assert.equal(await after.locator('.who').textContent(), `客${size}`);
        assert.equal(await page.evaluate(() => window.ran), undefined);
      } finally {
        await operator('/clear');  // its references would look like a post's
        await page.context().close();
      }
    });

    test('an emoji or an "&" in a post does not cut the rest of the message', { timeout: TEST_MS }, async () => {
      const page = await openStartPage(size);
      try {
        const tag = size === 'phone' ? 'P' : 'D';
        await postFrom(page, size, `前😀後&続きcafé👨‍👩‍👧終わり${tag}`);
        await lineOnPage(page, `終わり${tag}`);
        // 前?後&続きcafe?終わり: the "&" as typed
        const sent = Buffer.from(`914f3f8ce32691b182ab636166653f8f4982ed82e8${Buffer.from(tag).toString('hex')}`, 'hex');
        const view = await server.chatViewBytes();
        assert.ok(view.includes(sent), `chat view lacks the message whole:\n${view.toString('latin1')}`);
        assert.ok(!view.includes('&#'), 'a character reference reached the chat');
      } finally {
        await page.context().close();
      }
    });

    test('keeps up with clearing, deleting, Update and the cap, and keeps the reader\'s place', { timeout: TEST_MS }, async () => {
      const page = await openStartPage(size);
      try {
        await operator('/clear');
        await page.locator('#empty').waitFor();
        await operator('op-one', 'op-two', 'op-three');
        await waitForLines(page, "l.length === 3 && l[2].includes('op-three')");

        // A deleted line goes, the others stay as they were; it is no new line.
        await markLines(page);
        const news = await page.locator('#news').textContent();
        const [id] = await lineIds('op-two');
        await operator(`/delete ${id}`);
        await waitForLines(page, "l.length === 2 && l[0].includes('op-one') && l[1].includes('op-three')");
        assert.deepEqual(await markedLines(page), await shownLines(page));
        assert.equal(await page.locator('#news').textContent(), news);

        // Update cuts every connection: the page finds the chat again.
        await operator('/maxlines 3', '/update');
        await operator('cap-1', 'cap-2', 'cap-3');
        await waitForLines(page, "l.length === 3 && l[2].includes('cap-3')");
        // At the cap every line added drops the oldest: as many lines, all
        // new ones found.
        for (const n of [4, 5]) {
          await operator(`cap-${n}`);
          await waitForLines(page, `l.length === 3 && l[0].includes('cap-${n - 2}') && l[2].includes('cap-${n}')`);
          assert.match(await page.locator('#news').textContent(), new RegExp(`cap-${n}`));
        }
        await postFrom(page, size, `after the update ${size}`);
        await lineOnPage(page, `after the update ${size}`);

        // A reader scrolled back keeps the line they read; one at the newest
        // line follows the chat.
        await operator('/maxlines 40', '/update', ...Array.from({ length: 40 }, (_, i) => `fill-${i + 1}`));
        await waitForLines(page, "l.length === 40 && (l[39] || '').includes('fill-40')");
        const place = () => page.evaluate(() => {
          const view = document.querySelector('#view');
          const top = view.getBoundingClientRect().top;
          const li = [...document.querySelectorAll('#log li')].find((e) => e.getBoundingClientRect().top >= top);
          return { text: li.dataset.text, top: li.getBoundingClientRect().top };
        });
        await page.evaluate(() => { document.querySelector('#view').scrollTop = 100; });
        const was = await place();
        await operator('later-1');
        await waitForLines(page, "(l[39] || '').includes('later-1')");
        const now = await place();
        assert.equal(now.text, was.text);
        assert.ok(Math.abs(now.top - was.top) < 2, `the reader's line moved: ${JSON.stringify([was, now])}`);
        await page.evaluate(() => { const v = document.querySelector('#view'); v.scrollTop = v.scrollHeight; });
        await operator('later-2');
        await waitForLines(page, "(l[39] || '').includes('later-2')");
        assert.ok(await page.evaluate(() => {
          const v = document.querySelector('#view');
          return v.scrollHeight - v.scrollTop - v.clientHeight < 2;
        }), 'the newest line is out of sight');

        // The interval is the chat view's Refresh, at least 1 s, 5 s when it is no number.
        await operator('/refresh abc');
        await page.locator('html[data-interval="5"]').waitFor({ state: 'attached' });
        await operator('/refresh 0');
        await page.locator('html[data-interval="1"]').waitFor({ state: 'attached' });
        assert.equal(await loads(page), 1);
        assert.deepEqual(requestsFor(page, 'GET /scripts/status.cgi'), []);
      } finally {
        await operator('/refresh 1', '/maxlines 20', '/update', '/clear');
        await page.context().close();
      }
    });
  });
}

describe('start page, who is here', () => {
  // The stream tells how many pages follow it; a page that polls shows
  // no number.
  test('a second page open makes the first show 2; a page that polls shows nothing', { timeout: TEST_MS }, async () => {
    const first = await openStartPage('phone');
    const polling = await openStartPage('desktop', {}, 'refused');
    let second = null;
    try {
      const reading = first.locator('#reading');
      await reading.filter({ hasText: /^1 人が読んでいます$/ }).waitFor();
      second = await openStartPage('desktop');
      // The others are told at most every 5 s.
      await reading.filter({ hasText: /^2 人が読んでいます$/ }).waitFor({ timeout: STEP_MS });
      assert.equal(await second.locator('#reading').textContent(), '2 人が読んでいます');
      assert.equal(await polling.locator('#reading').isVisible(), false);
    } finally {
      await first.context().close();
      await polling.context().close();
      if (second) await second.context().close();
    }
  });
});

describe('start page without the stream', () => {
  // The stream answered 503, or never answered within the page's 5 s.
  for (const stream of ['refused', 'silent']) {
    test(`polls the chat view and posts through the form when the stream is ${stream}`, { timeout: TEST_MS }, async () => {
      const writer = await openStartPage('desktop', {}, stream);
      const reader = await openStartPage('phone', {}, stream);
      try {
        const text = `届いた ${stream}`;
        // The second is sent while the first waits for the server's pause
        // after a post: it waits its turn, or it would cut the first.
        await postFrom(writer, 'desktop', `${text} 1`);
        await postFrom(writer, 'desktop', `${text} 2`);
        assert.deepEqual(await writer.locator('#log li.pending').evaluateAll((els) => els.map((e) => e.dataset.text)),
          [`> ${text} 1`, `> ${text} 2`]);
        for (const page of [writer, reader]) {
          await lineOnPage(page, `${text} 2`);
          await page.locator('#log li.pending').waitFor({ state: 'detached' });
          assert.deepEqual((await shownLines(page)).filter((l) => l.includes(text)).map((l) => l.replace(/^.*> /, '')),
            [`${text} 1`, `${text} 2`]);
        }
        // The operator's lines and deletions reach the reader by polling;
        // the operator's line is marked as such, the writer's are not.
        await operator(`op ${stream}`);
        assert.equal(await (await lineOnPage(reader, `op ${stream}`)).getAttribute('class'), 'op');
        assert.deepEqual(await reader.locator('#log li', { hasText: text }).evaluateAll((els) => els.map((e) => e.className)),
          ['', '']);
        const [id] = await lineIds(`${text} 1`);
        await operator(`/delete ${id}`);
        await waitForLines(reader, `!l.some((x) => x.includes('${text} 1')) && l.some((x) => x.includes('op ${stream}'))`);
        assert.deepEqual(writer.requests.filter((r) => r.startsWith('POST')), ['POST /scripts/append.cgi', 'POST /scripts/append.cgi']);
        assert.ok(requestsFor(reader, 'GET /scripts/status.cgi').length >= 2, reader.requests.join(', '));
        assert.equal(await loads(writer), 1);
        assert.equal(await loads(reader), 1);
      } finally {
        await writer.context().close();
        await reader.context().close();
      }
    });
  }
});

describe('start page, hidden tab', () => {
  test('gives its stream up after a minute hidden and catches up when shown', { timeout: TEST_MS }, async () => {
    await operator('/clear', 'hid-1', 'hid-2');
    const page = await openStartPage('desktop', {}, 'open', { clock: true });
    try {
      await waitForLines(page, "l.length === 2 && l[1].includes('hid-2')");
      await markLines(page);
      const closed = page.waitForEvent('requestfailed', (r) => new URL(r.url()).pathname === '/scripts/live.cgi');
      await setHidden(page, true);
      await page.clock.fastForward('01:01');
      await closed;
      // Meanwhile one line is deleted and another added.
      const [id] = await lineIds('hid-1');
      await operator(`/delete ${id}`, 'hid-3');
      await setHidden(page, false);
      await waitForLines(page, "l.length === 2 && l[0].includes('hid-2') && l[1].includes('hid-3')");
      // The line kept stayed as it was; the new stream gave the rest.
      assert.deepEqual(await markedLines(page), (await shownLines(page)).slice(0, 1));
      assert.equal(requestsFor(page, 'GET /scripts/live.cgi').length, 2);
      assert.deepEqual(requestsFor(page, 'GET /scripts/status.cgi'), []);
      assert.equal(await loads(page), 1);
    } finally {
      await page.context().close();
      await operator('/clear');
    }
  });
});

describe('start page, resync', () => {
  // A stream that fell behind is sent a clear that says it is a resync,
  // every kept line, then the settings. The test sends the page's own
  // stream such a run: rs-2 is gone from it, a new line of the operator's
  // has come.
  test('takes a resync as the whole chat, leaving the lines it keeps in place', { timeout: TEST_MS }, async () => {
    await operator('/clear', 'rs-1', 'rs-2', 'rs-3');
    const page = await openStartPage('desktop');
    try {
      await waitForLines(page, "l.length === 3 && l[2].includes('rs-3')");
      await markLines(page);
      const ids = [];
      for (const text of ['rs-1', 'rs-3']) ids.push(Number((await lineIds(text))[0]));
      const seen = await page.evaluate(([one, three]) => {
        const es = window.streams.at(-1);
        const send = (type, data, id = '') =>
          es.dispatchEvent(new MessageEvent(type, { data: JSON.stringify(data), lastEventId: id }));
        const line = (id, text, operator) =>
          send('line', { id, time: '12:34', handle: '管理者', text, color: 'Black', operator }, String(id));
        const texts = () => [...document.querySelectorAll('#log li')].map((li) => li.dataset.text);
        send('clear', { resync: true });
        line(one, 'rs-1', true);
        line(three, 'rs-3', true);
        line(three + 1, 'rs-new', true);
        const during = texts();
        send('settings', { refresh: 1, readonly: false, slow: 0 });
        return { during, after: texts(), ops: [...document.querySelectorAll('#log li.op')].length };
      }, ids);
      // Nothing went while the resync came; at its settings the line not
      // sent again went, the new one came, the others stayed as they were.
      assert.deepEqual(seen.during.map((t) => t.replace(/^.*> /, '')), ['rs-1', 'rs-2', 'rs-3']);
      assert.deepEqual(seen.after.map((t) => t.replace(/^.*> /, '')), ['rs-1', 'rs-3', 'rs-new']);
      assert.deepEqual((await markedLines(page)).map((t) => t.replace(/^.*> /, '')), ['rs-1', 'rs-3']);
      assert.equal(seen.ops, 3);
      // Told as new: only the new line.
      assert.match(await page.locator('#news').textContent(), /^管理者> rs-new$/);
      assert.equal(await page.getAttribute('html', 'data-transport'), 'stream');
    } finally {
      await page.context().close();
      await operator('/clear');
    }
  });
});

describe('start page, posted markup', () => {
  // Through the stream, and through the chat view when the stream is refused.
  for (const stream of ['open', 'refused']) {
    test(`a line's markup stays in it, <br> shown as text (stream ${stream})`, { timeout: TEST_MS }, async () => {
      const page = await openStartPage('desktop', {}, stream);
      const tag = stream === 'open' ? 'S' : 'F';
      try {
        await page.locator('#me summary').click();
        await page.locator('#who').fill('<i>斜め');
        await postFrom(page, 'desktop', `<b>太字<br>一行${tag}`);
        const line = await lineOnPage(page, `一行${tag}`);
        await postFrom(page, 'desktop', `次の行${tag}`);
        const next = await lineOnPage(page, `次の行${tag}`);
        assert.equal(await line.locator('i').textContent(), '斜め');
        assert.equal(await line.locator('b').textContent(), `太字<br>一行${tag}`);
        assert.equal(await page.locator('#log br').count(), 0);
        // Neither the handle's <i> nor the text's <b> reaches the next line:
        // its own handle's <i> holds only the handle.
        assert.equal(await next.locator('b').count(), 0);
        assert.equal(await next.locator('i').textContent(), '斜め');
        assert.match(await next.textContent(), new RegExp(`^斜め> 次の行${tag}\\d\\d:\\d\\d$`));
      } finally {
        await page.context().close();
      }
    });
  }
});

describe('start page, dark mode', () => {
  test('follows the system\'s dark mode', { timeout: TEST_MS }, async () => {
    const luminance = (page) => page.evaluate(() => {
      const rgb = (c) => c.match(/\d+/g).slice(0, 3).map(Number);
      const l = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
      const body = getComputedStyle(document.body);
      return { bg: l(rgb(body.backgroundColor)), fg: l(rgb(body.color)) };
    });
    for (const [scheme, dark] of [['light', false], ['dark', true]]) {
      const page = await openStartPage('desktop', { colorScheme: scheme });
      try {
        const { bg, fg } = await luminance(page);
        assert.equal(bg < 0.3, dark, `${scheme}: background ${bg}`);
        assert.equal(fg > 0.7, dark, `${scheme}: text ${fg}`);
      } finally {
        await page.context().close();
      }
    }
  });
});

describe('two-frame page', () => {
  let context;
  let page;
  const frame = (name) => {
    const f = page.frame({ name });
    assert.ok(f, `frame ${name} missing`);
    return f;
  };

  before(async () => {
    context = await newContext({ viewport: { width: 900, height: 420 } });
    page = await context.newPage();
  });
  after(async () => {
    if (context) await context.close();
  });

  test('is where a browser without script is sent', { timeout: TEST_MS }, async () => {
    const noScript = await newContext({ javaScriptEnabled: false });
    try {
      const p = await noScript.newPage();
      await p.goto(`${base}/`);
      await p.waitForURL(/\/frames\.html$/);
      await p.frame({ name: 'chat' }).locator('input[type="submit"][value="Refresh"]').waitFor();
      await p.frame({ name: 'post' }).locator('form[action="/scripts/append.cgi"]').waitFor();
    } finally {
      await noScript.close();
    }
  });

  test('shows the chat above the post form, in Shift_JIS', { timeout: TEST_MS }, async () => {
    await page.goto(`${base}/frames.html`, { waitUntil: 'load' });
    assert.equal(await page.evaluate(() => document.characterSet), 'Shift_JIS');
    const chat = frame('chat');
    const post = frame('post');
    assert.match(chat.url(), /\/scripts\/status\.cgi$/);
    await chat.locator('input[type="submit"][value="Refresh"]').waitFor();
    // The empty chat view is plain ASCII: only the parent can give it Shift_JIS.
    assert.equal(await chat.evaluate(() => document.characterSet), 'Shift_JIS');
    const form = post.locator('form[action="/scripts/append.cgi"][method="post"]');
    await form.waitFor();
    const body = await post.locator('body').innerText();
    for (const label of ['ハンドル：', '文字色：', '黒', '赤', '青', '緑', 'オレンジ', '紫']) {
      assert.ok(body.includes(label), `post form lacks ${label}: ${body}`);
    }
    assert.equal(await post.locator('input[type="submit"]').inputValue(), '書込み');
    const colours = await post.locator('input[type="radio"][name="color"]')
      .evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(colours, ['Black', 'Red', 'Blue', 'Green', 'Orange', 'Purple']);
  });

  test('a red Japanese post reaches the chat view and the form keeps handle and colour', { timeout: TEST_MS }, async () => {
    const from = server.output.length;
    const post = frame('post');
    await post.locator('input[name="handle"]').fill('花子');
    await post.locator('input[name="text"]').fill('こんにちは');
    await post.locator('input[name="color"][value="Red"]').check();
    await Promise.all([
      post.waitForURL(/\/scripts\/append\.cgi$/, { waitUntil: 'load' }),
      post.locator('input[type="submit"]').click(),
    ]);

    // The form page the server sends back, read through the inherited charset.
    const returned = frame('post');
    assert.equal(await returned.evaluate(() => document.characterSet), 'Shift_JIS');
    const body = await returned.locator('body').innerText();
    assert.ok(body.includes('ハンドル：') && body.includes('文字色：'), `mojibake in post form: ${body}`);
    assert.equal(await returned.locator('input[name="handle"]').inputValue(), '花子');
    assert.equal(await returned.locator('input[name="text"]').inputValue(), '');
    const checked = await returned.locator('input[name="color"]')
      .evaluateAll((els) => els.filter((e) => e.checked).map((e) => e.value));
    assert.deepEqual(checked, ['Red']);

    // The server got Shift_JIS bytes: its console shows the line in UTF-8.
    await server.waitForOutput(/^花子> <font color="red">こんにちは<\/font> \(\d\d:\d\d\)$/m, from);

    // The chat view reloads itself and then shows the line in red.
    const chat = frame('chat');
    const line = chat.locator('font[color="red"]', { hasText: 'こんにちは' });
    await line.waitFor({ timeout: STEP_MS });
    assert.equal(await line.innerText(), 'こんにちは');
    assert.match(await chat.locator('body').innerText(), /花子> こんにちは \(\d\d:\d\d\)/);
  });
});

// What a writer could post to take over every reader: a script that posts
// the page itself (a worm), an image's error handler, a javascript: link, a
// form or an image named as the chat view's refresh form, a refresh to
// another page, a style that hides everything. A script that runs leaves a
// mark in the tab's session storage, which outlives the chat view's reloads.
const HOSTILE = {
  worm: '<script>fetch("/scripts/append.cgi",{method:"POST",body:"text="+encodeURIComponent(document.body.outerHTML)});sessionStorage.ran="worm"</script>W-worm',
  onerror: '<img src="/x.png" onerror="sessionStorage.ran=\'img\'">W-img',
  link: '<a id="jslink" href="javascript:sessionStorage.ran=\'link\'">W-link</a>',
  svg: '<svg onload="sessionStorage.ran=\'svg\'"></svg>W-svg',
  form: '<form name="Form1" action="/scripts/append.cgi" method="post"><input name="text" value="hijack">W-form',
  image: '<img name="Form1">W-imgname',
  meta: '<meta http-equiv="refresh" content="0;url=/moved.html">W-meta',
  style: '<style>body{display:none}</style>W-style',
};
const SCRIPTED = ['worm', 'onerror', 'link', 'svg'];

describe('posted markup', () => {
  let context;
  let page;
  let requests;
  let violations;

  before(async () => {
    context = await newContext({ viewport: { width: 900, height: 600 } });
    page = await context.newPage();
    page.on('console', (m) => { if (/Content Security Policy/.test(m.text())) violations.push(m.text()); });
    context.on('request', (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  });
  after(async () => {
    try {
      if (context) await context.close();
    } finally {
      await operator('/markup simple', '/clear');
    }
  });

  // Posts the named payloads (and a red line) under `mode`, then opens
  // `path`; resolves once its chat view has reloaded itself `reloads` more
  // times, with the chat view's frame and the lines the chat had.
  async function postAndWatch(mode, names, path, reloads) {
    await operator(`/markup ${mode}`, '/clear');
    for (const name of names) await server.post({ handle: 'eve', text: HOSTILE[name] });
    await server.post({ handle: 'eve', text: '<font color=red>W-red</font>', color: 'Black' });
    const lines = (await lineIds('eve>')).length;
    assert.equal(lines, names.length + 1);
    requests = [];
    violations = [];
    await page.goto(`${base}${path}`, { waitUntil: 'load' });
    const chat = path === '/frames.html' ? page.frame({ name: 'chat' }) : page.mainFrame();
    await chat.locator('text=W-red').waitFor();
    const views = () => requests.filter((r) => r.startsWith('GET /scripts/status.cgi')).length;
    const first = views();
    await page.waitForFunction(() => true);
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the chat view did not reload: ${requests.join(', ')}`)), STEP_MS);
      const check = () => {
        if (views() >= first + reloads) {
          clearTimeout(timer);
          context.off('request', check);
          resolve();
        }
      };
      context.on('request', check);
    });
    // The last reload's page, whole.
    const current = path === '/frames.html' ? page.frame({ name: 'chat' }) : page.mainFrame();
    await current.locator('text=W-red').waitFor();
    return { chat: current, lines };
  }

  test('kept simple, none acts in the frames page and the red text shows', { timeout: TEST_MS }, async () => {
    const names = Object.keys(HOSTILE);
    const { chat, lines } = await postAndWatch('simple', names, '/frames.html', 2);
    // Only the pages' own requests left: the frames, the post form, and the
    // chat view's reloads.
    const others = requests.filter((r) => !/^GET \/(frames\.html|post\.html|scripts\/status\.cgi|favicon\.ico)$/.test(r));
    assert.deepEqual(others, []);
    assert.match(page.url(), /\/frames\.html$/);
    assert.match(chat.url(), /\/scripts\/status\.cgi/);
    assert.equal(await chat.evaluate(() => sessionStorage.getItem('ran')), null);
    assert.equal((await lineIds('eve>')).length, lines);
    // Each payload shows as its text; the refresh form is the page's own.
    const text = await chat.locator('body').innerText();
    for (const name of names) assert.ok(text.includes(HOSTILE[name].slice(0, 12)), `${name} not shown as text:\n${text}`);
    // The page's own elements only: its refresh script, anchor (the parser
    // may repeat the unclosed anchor around later marks) and form.
    const own = await chat.locator('body script, body a, body img, body svg, body meta, body style, body form, body input')
      .evaluateAll((els) => els.map((e) => [e.localName, ...[...e.attributes].map((x) => `${x.name}=${x.value}`)].join(' ')));
    assert.deepEqual([...new Set(own)], ['script language=JavaScript', 'a name=btm', 'form name=Form1 action=/scripts/status.cgi method=get',
      'input type=submit value=Refresh']);
    assert.equal(await chat.evaluate(() => getComputedStyle(document.body).display), 'block');
    const red = chat.locator('font', { hasText: 'W-red' });
    assert.equal(await red.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 0, 0)');
  });

  test('as typed, the chat view\'s policy still lets no posted script run', { timeout: TEST_MS }, async () => {
    const { chat, lines } = await postAndWatch('html', SCRIPTED, '/scripts/status.cgi', 2);
    // The markup is there as typed, and blocked.
    assert.equal(await chat.locator('#jslink').count(), 1);
    await chat.locator('#jslink').click();
    assert.equal(await chat.evaluate(() => sessionStorage.getItem('ran')), null);
    assert.ok(violations.length > 0, 'no policy report: did the posted scripts reach the page?');
    assert.deepEqual(requests.filter((r) => !r.startsWith('GET ')), []);
    assert.equal((await lineIds('eve>')).length, lines);
    assert.match(chat.url(), /\/scripts\/status\.cgi/);
  });
});
