// Broken and hostile answers, scripted per request: null, empty, missing
// keys, failures, markup in every field another node can fill. The pages
// must keep what they show, keep running, and never run what they are sent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  cspViolations, launchBrowser, newContext, screenshot, sleep, waitFor, watchPage,
} from '../lib/browser.mjs';
import { ABORT, json, mockApi, sequence, startPageServer, text } from '../lib/mock.mjs';

const OWN = 'a1'.repeat(32);
const OTHER = 'b2'.repeat(32);
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');
// Markup that would set a flag if it ever became part of the document.
const hostile = (n) => `<img src=x onerror="window.__pwned=${n}">`;

let browser;
let server;
const contexts = [];

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(path, routes, { clock = false } = {}) {
  const context = await newContext(browser);
  contexts.push(context);
  const page = await context.newPage();
  const seen = watchPage(page, server.base);
  const api = await mockApi(page, routes);
  if (clock) {
    // Time stands still unless a test moves it, so polls come only when asked.
    const start = new Date('2025-01-02T03:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(server.base + path);
  return { page, seen, api };
}

// Jumps the page's clock one polling interval ahead (firing each due timer
// once, so that request time limits do not expire on the way) and waits
// until the page has asked `path` again and dealt with the answer.
async function nextPoll(page, api, path, intervalMs) {
  const before = api.count(path);
  await page.clock.fastForward(intervalMs);
  await waitFor(() => api.count(path) > before, { what: `a new request to ${path}` });
  await sleep(300);
}

async function assertHealthy(page, seen) {
  assert.deepEqual(seen.pageErrors, [], 'page script errors');
  assert.deepEqual(await cspViolations(page), [], 'security policy violations');
  assert.deepEqual(seen.consoleErrors.filter((m) => /Content Security Policy|Refused to/i.test(m)), []);
  assert.deepEqual(seen.foreignRequests, [], 'requests to other origins');
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'injected markup ran');
}

const texts = (page, ids) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).textContent), ids);

describe('home page', () => {
  test('keeps its statistics when /api/stats answers badly', async () => {
    const stats = sequence(
      json({ peers: 3, listings: 7, domains: 2, anonymous: true, relay_count: 3 }),
      json(null), text(500, 'boom\n'), json({}), text(200, 'not json', 'application/json'),
      json([1, 2]), ABORT,
      json({ peers: '<b>9</b>', listings: 4 }),
    );
    const { page, seen, api } = await openPage('/', { '/api/stats': stats }, { clock: true });
    const ids = ['statPeers', 'statListings', 'statDomains', 'statAnon'];
    await waitFor(async () => (await texts(page, ids)).join() === '3,7,2,ACTIVE', { what: 'the first statistics' });

    for (let bad = 0; bad < 6; bad++) {
      await nextPoll(page, api, '/api/stats', 10_000);
      assert.deepEqual(await texts(page, ids), ['3', '7', '2', 'ACTIVE'], `after bad answer ${bad + 1}`);
    }
    // A real answer with keys missing: those read as 0, anonymity as BUILD.
    await nextPoll(page, api, '/api/stats', 10_000);
    assert.deepEqual(await texts(page, ids), ['0', '4', '0', 'BUILD']);
    await assertHealthy(page, seen);
  });

  test('a statistics request that never answers does not stop the polling', async () => {
    let calls = 0;
    const stats = () => (++calls === 1 ? new Promise(() => {}) : json({ peers: 5, listings: 1, domains: 1, anonymous: false }));
    const { page, seen } = await openPage('/', { '/api/stats': stats }, { clock: true });
    await waitFor(() => calls === 1, { what: 'the first request' });
    await page.clock.fastForward(10_000);
    await sleep(300);
    assert.equal(calls, 1, 'no second request while the first is pending');
    for (let tick = 0; tick < 4 && calls < 2; tick++) {
      await page.clock.fastForward(10_000);
      await sleep(300);
    }
    await waitFor(async () => (await texts(page, ['statPeers']))[0] === '5', { what: 'statistics after the stuck request' });
    await assertHealthy(page, seen);
  });
});

describe('network page', () => {
  test('shows NO_PEERS_CONNECTED for null and keeps the list on broken answers', async () => {
    const peer = { id: 'c3'.repeat(32), name: 'c3c3c3c3c3c3c3c3...', last_seen: '12:34:56' };
    const routes = {
      '/api/stats': sequence(
        json({ anonymous: true, peers: 1, relay_count: 4, version: 'v0.1.26' }),
        json(null), ABORT, json({ anonymous: false, peers: 2, relay_count: 1 }),
      ),
      '/api/peers': sequence(
        json(null), json([peer]), ABORT, json({}), text(200, 'garbage'),
        json([null, 7, 'x', { id: hostile(1), last_seen: {} }]),
      ),
      '/api/update': sequence(text(500, 'down\n'), json(null), json({}),
        json({ current_version: 'v0.1.26', latest_version: 'v0.2.0', update_available: true, error: '' })),
    };
    const { page, seen, api } = await openPage('/network', routes, { clock: true });
    const list = () => page.locator('#peerList').innerText();
    const cards = ['anonValue', 'peersValue', 'relaysValue', 'versionValue'];

    await waitFor(async () => (await list()).trim() === 'NO_PEERS_CONNECTED', { what: 'the empty peer list' });
    await waitFor(() => api.count('/api/update') === 1);
    await sleep(300);
    assert.deepEqual(await texts(page, cards), ['ACTIVE', '1', '4', '--']);
    assert.equal(await page.locator('#anonValue').getAttribute('class'), 'value success');
    assert.equal(await page.locator('#updateNotice').isHidden(), true);

    await nextPoll(page, api, '/api/peers', 5000); // stats null, one peer
    assert.match(await list(), new RegExp(`${peer.id}\\s+PING: 12:34:56`));
    assert.deepEqual(await texts(page, cards.slice(0, 3)), ['ACTIVE', '1', '4']);

    for (let bad = 0; bad < 3; bad++) { // failures, {} and text that is no JSON
      await nextPoll(page, api, '/api/peers', 5000);
      assert.match(await list(), new RegExp(`${peer.id}\\s+PING: 12:34:56`), `after bad answer ${bad + 1}`);
    }
    assert.deepEqual(await texts(page, cards.slice(0, 3)), ['BUILD', '2', '1']);
    assert.equal(await page.locator('#anonValue').getAttribute('class'), 'value warning');

    await nextPoll(page, api, '/api/peers', 5000); // junk entries around markup
    assert.deepEqual(await page.locator('#peerList .peer-id').allInnerTexts(), [hostile(1)]);
    assert.deepEqual(await page.locator('#peerList .ping').allInnerTexts(), ['PING: --']);

    // The update check runs every 60 s: failure, null and {} keep "--".
    for (let bad = 0; bad < 2; bad++) {
      await nextPoll(page, api, '/api/update', 60_000);
      assert.equal(await page.locator('#versionValue').innerText(), '--');
      assert.equal(await page.locator('#updateNotice').isHidden(), true);
    }
    await nextPoll(page, api, '/api/update', 60_000);
    assert.equal(await page.locator('#versionValue').innerText(), 'v0.1.26');
    assert.equal(await page.locator('#updateText').innerText(), 'New version available: v0.2.0');
    assert.equal(await page.locator('#updateBtn').innerText(), 'DOWNLOAD & INSTALL');
    await assertHealthy(page, seen);
  });

  test('DOWNLOAD & INSTALL reports failures, progress and success', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const routes = {
      '/api/stats': json({ anonymous: false, peers: 0, relay_count: 0 }),
      '/api/peers': json(null),
      '/api/update': json({ current_version: 'v0.1.26', latest_version: 'v0.1.27', update_available: true, error: '' }),
      '/api/update/apply': sequence(
        ABORT,
        json({ success: false }),
        json({ error: 'POST required' }),
        json({ success: false, error: 'checksum mismatch' }),
        async () => {
          await held;
          return json({ success: true, message: 'Update applied successfully. Please restart Velmoran.', restart_required: true });
        },
      ),
    };
    const { page, seen, api } = await openPage('/network', routes);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    const status = page.locator('#updateStatus');
    const button = page.locator('#updateBtn');
    await button.waitFor({ state: 'visible' });

    const expected = [/^ERROR: .+/, /^FAILED: Unknown error$/, /^FAILED: POST required$/, /^FAILED: checksum mismatch$/];
    for (const want of expected) {
      const before = api.count('/api/update/apply');
      await button.click();
      await waitFor(async () => api.count('/api/update/apply') > before && want.test(await status.innerText()),
        { what: `status ${want}` });
      assert.equal(await button.isEnabled(), true, 'a failed update can be retried');
    }

    await button.click();
    await waitFor(async () => (await status.innerText()) === 'DOWNLOADING...', { what: 'DOWNLOADING...' });
    assert.equal(await button.isDisabled(), true);
    release();
    await waitFor(async () => (await status.innerText()) === 'SUCCESS! RESTART REQUIRED', { what: 'the success text' });
    await waitFor(() => dialogs.length === 1, { what: 'the restart dialog' });
    assert.match(dialogs[0], /restart/i);
    assert.equal(await button.isDisabled(), true);

    const applies = api.calls.filter((c) => c.path === '/api/update/apply');
    assert.equal(applies.length, 5);
    for (const call of applies) {
      assert.equal(call.method, 'POST');
      assert.equal(call.body, '');
    }
    await assertHealthy(page, seen);
  });
});

describe('chat page', () => {
  const message = (id, fields = {}) => ({
    id, type: 0, room: 'general', sender_id: OTHER, nick: 'carol', content: 'hello there',
    timestamp: '2025-01-02T03:04:05Z', reactions: null, ...fields,
  });

  test('keeps working when every answer is broken', async () => {
    const good = message('m1');
    const routes = {
      '/api/chat/profile': json(null),
      '/api/chat/rooms': json({ rooms: 'nope' }),
      '/api/chat/conversations': text(500, 'boom\n'),
      '/api/chat/dm/unread': text(200, 'garbage'),
      '/api/chat/users': json([null, 5, { id: 7 }, { nick: 'no id' }]),
      '/api/chat/search': json({}),
    };
    const reads = sequence(
      json('<b>not a list</b>'), json([good]), ABORT, text(503, 'Node not available\n'), json({}),
      text(200, '[{"id": "unterminated'),
      json([good, null, 42, 'x', { id: 5, content: {}, nick: [], media: 'no', reactions: [1] }]),
    );
    const posts = [];
    routes['/api/chat'] = (req) => {
      if (req.method() !== 'POST') return reads;
      posts.push(req.postData() || '');
      return text(200, '');
    };

    const { page, seen, api } = await openPage('/chat', routes, { clock: true });
    await waitFor(() => api.count('/api/chat/users') >= 1, { what: 'the start-up loads' });
    await sleep(300);
    assert.equal(await page.locator('#messages .msg').count(), 0);
    assert.equal(await page.locator('#chatTitle').innerText(), '# general');
    assert.equal((await page.locator('#userList').innerText()).trim(), 'No users online');

    await nextPoll(page, api, '/api/chat', 2000);
    await page.getByText('hello there').waitFor();
    for (let bad = 0; bad < 4; bad++) {
      await nextPoll(page, api, '/api/chat', 2000);
      assert.equal(await page.locator('#messages .msg').count(), 1, `after bad answer ${bad + 1}`);
    }
    await nextPoll(page, api, '/api/chat', 2000);
    assert.equal(await page.getByText('hello there').count(), 1);

    // Sending goes on regardless.
    await page.locator('#msgInput').fill('still works');
    await page.locator('#msgInput').press('Enter');
    await waitFor(() => posts.length === 1, { what: 'the POST of the message' });
    assert.match(posts[0], /name="room"\r\n\r\ngeneral\r\n/);
    assert.match(posts[0], /name="message"\r\n\r\nstill works\r\n/);

    await page.locator('#userSearch').fill('ca');
    await page.clock.fastForward(1000); // past the typing pause
    await waitFor(() => api.count('/api/chat/search') === 1, { what: 'the user search' });
    await sleep(300);
    assert.equal(await page.locator('#searchResults li').count(), 0);
    await assertHealthy(page, seen);
  });

  test('shows markup from other nodes as text and runs none of it', async () => {
    const messages = [
      message('m1', {
        nick: hostile(3),
        content: `${hostile(4)} <script>window.__pwned=5</script> *bold* _it_ \`<b>code</b>\` @bob ` +
          'https://example.org/a?b=1&c=2 javascript:window.__pwned=6 http://x.invalid/"onmouseover="window.__pwned=7"',
        reactions: { [hostile(8)]: [OTHER], '👍': [OTHER, OWN] },
      }),
      message('m2', { type: 1, content: '', media: { type: 'image/svg+xml', name: hostile(9) + '.svg', size: 0,
        data: b64('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=10"/>'), checksum: '', preview: '' } }),
      message('m3', { type: 1, content: '', media: { type: 'image/png', name: 'broken.png', data: 'x" onerror="window.__pwned=11' } }),
      message('m4', { type: 2, content: '', media: { type: 'text/html', name: 'page.html', data: b64('<script>window.__pwned=12</script>') } }),
      message('m5', { type: 1, content: 'tiny', media: { type: 'image/png;x="><img src=x onerror=window.__pwned=13>', name: 'tiny.png', data: PNG_1X1 } }),
      message('m6', { content: '[x](javascript:window.__pwned=14) <a href="javascript:window.__pwned=15">y</a>', reply_to: 'm1' }),
      message('m7', { nick: 'dave', content: 'ping @alice' }),
    ];
    const routes = {
      '/api/chat/profile': json({ id: OWN, nick: 'alice', status: 'online' }),
      '/api/chat/rooms': json([
        { name: 'general', description: hostile(1), private: false, members: 1 },
        { name: hostile(2), description: hostile(2), private: true, members: 0 },
      ]),
      '/api/chat/conversations': json([{ id: 'c', participants: [OWN, hostile(23)], last_message: '2025-01-02T03:04:05Z', unread: 2 }]),
      '/api/chat/dm/unread': json({ unread: 2 }),
      '/api/chat/users': json([{ id: OTHER, nick: hostile(16), status: hostile(17), status_msg: '', messages_sent: 0 }]),
      '/api/chat/search': json([{ id: OTHER, nick: hostile(21), status: hostile(22) }]),
      '/api/chat/user': json({ id: OTHER, nick: hostile(18), status: 'online', status_msg: hostile(19), bio: hostile(20),
        messages_sent: 3, joined_at: '0001-01-01T00:00:00Z', allow_dms: true }),
      '/api/chat': json(messages),
    };
    const { page, seen } = await openPage('/chat', routes);
    const row = (id) => page.locator(`#messages .msg[data-id="${id}"]`);
    await row('m7').waitFor();

    for (const id of messages.map((m) => m.id)) await row(id).hover();
    await row('m1').locator('.nick').click();
    await page.locator('#profileModal').waitFor({ state: 'visible' });
    await waitFor(async () => (await page.locator('#profileSent').innerText()) === '3', { what: 'the profile' });
    assert.equal(await page.locator('#profileBio').innerText(), hostile(20));
    assert.equal(await page.locator('#profileNick').innerText(), hostile(18));
    await page.locator('#profileClose').click();
    await page.locator('#userSearch').fill('ca');
    await page.locator('#searchResults li').first().waitFor();
    await sleep(500); // time for any injected image to fail and fire its handler

    // Text stays text.
    assert.equal(await row('m1').locator('.nick').innerText(), hostile(3));
    assert.ok((await row('m1').locator('.content').innerText()).startsWith(`${hostile(4)} <script>window.__pwned=5</script> bold it <b>code</b> @bob`));
    assert.ok((await page.locator('#roomList').innerText()).includes(hostile(2)));
    assert.ok((await page.locator('#userList').innerText()).includes(hostile(16)));
    assert.ok((await page.locator('#searchResults').innerText()).includes(hostile(21)));
    assert.ok((await page.locator('#convList').innerText()).includes(hostile(23).slice(0, 12)));
    assert.deepEqual(await row('m1').locator('.reactions button').allInnerTexts(), [`${hostile(8)} 1`, '👍 2']);
    assert.ok((await row('m2').innerText()).includes(`[FILE] ${hostile(9)}.svg`));

    // The light formatting, and nothing more.
    assert.equal(await row('m1').locator('strong').innerText(), 'bold');
    assert.equal(await row('m1').locator('em').innerText(), 'it');
    assert.equal(await row('m1').locator('code').innerText(), '<b>code</b>');
    assert.equal(await row('m1').locator('.mention-tag').innerText(), '@bob');
    const links = await page.locator('#messages a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.rel]));
    assert.deepEqual(links.filter(([href]) => !href.startsWith('data:')), [
      ['https://example.org/a?b=1&c=2', 'noopener noreferrer nofollow'],
      ['http://x.invalid/', 'noopener noreferrer nofollow'],
    ]);
    // Only plain base64 pictures of safe types are shown inline; other files
    // are opaque downloads, and data that is not base64 is not used at all.
    const images = await page.locator('#messages img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
    assert.deepEqual(images, ['data:image/png;base64,' + PNG_1X1]);
    assert.equal(await row('m3').locator('a').count(), 0);
    assert.equal(await row('m4').locator('a').getAttribute('href'), 'data:application/octet-stream;base64,' + b64('<script>window.__pwned=12</script>'));
    assert.equal(await row('m6').locator('a').count(), 0);
    assert.equal(await row('m6').locator('.reply').innerText(), `Reply to message: ${hostile(3)}: ${messages[0].content.slice(0, 80)}`.trimEnd());
    assert.match(await row('m7').getAttribute('class'), /\bmention\b/);

    const handlers = await page.evaluate(() => [...document.querySelectorAll('*')].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${e.tagName} ${a.name}`)));
    assert.deepEqual(handlers, []);
    assert.equal(await page.evaluate(() => document.scripts.length), 1);
    await screenshot(page, 'mocked-chat-hostile-content');
    await assertHealthy(page, seen);
  });
});
