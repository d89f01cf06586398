// The pages against real daemons: "alice" serves the pages (-proxy starts
// its web server) to a browser in her namespace; "bob" runs in a namespace of
// his own, joins her over the link between the two, and speaks through his
// own web API, so what he says reaches alice's pages by gossip over UDP.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { cspViolations, launchBrowser, newContext, screenshot, sleep, waitFor, watchPage } from '../lib/browser.mjs';
import { NamespaceApi, NodeApi, NodeNetwork, daemonTestsUnavailable } from '../lib/network.mjs';

const BIN = process.env.VELMORAD_BIN;
const skip = await daemonTestsUnavailable(BIN);
if (skip) console.log(`# daemon page tests skipped: ${skip}`);

const START_TIMEOUT_MS = 60_000;
const JOIN_TIMEOUT_MS = 90_000;
const GOSSIP_TIMEOUT_MS = 30_000;
const RESEND_AFTER_MS = 5000;
const MESSAGE_POLL_MS = 2000;
const PEER_POLL_MS = 5000;
const RENDER_SLACK_MS = 2500;
const ONE_MIB = 1024 * 1024;
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const hostile = (n) => `<img src=x onerror="window.__pwned=${n}">`;
const unique = (prefix) => `${prefix} ${randomBytes(4).toString('hex')}`;

// The shown message whose whole text is `text`.
const messageRow = (page, text) => page.locator('#messages .msg').filter({
  has: page.locator('.content', { hasText: new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
});

// URL-encoded bodies the page posted to `path`, oldest first.
const posted = (seen, path) => seen.requests
  .filter((r) => r.method === 'POST' && new URL(r.url).pathname === path)
  .map((r) => Object.fromEntries(new URLSearchParams(r.body || '')));

// Answers the page's prompt and confirm dialogs from a queue: a string is
// typed into a prompt, true accepts, false cancels.
function answerDialogs(page) {
  const answers = [];
  const shown = [];
  page.on('dialog', async (dialog) => {
    shown.push(dialog.type());
    const answer = answers.shift();
    if (answer === false) await dialog.dismiss();
    else await dialog.accept(typeof answer === 'string' ? answer : undefined);
  });
  return { answers, shown };
}

describe('pages served by a running node', { skip: skip || false }, () => {
  let net;
  let alice;
  let bob;
  let bobApi;
  let bobId;
  let browser;
  let context;
  let api;

  before(async () => {
    net = await NodeNetwork.create(BIN);
    alice = net.start(net.hosts.alice);
    browser = await launchBrowser(await net.chromiumWrapper(net.hosts.alice), { fakeMicrophone: true });
    context = await newContext(browser, { microphone: true });
    api = await NodeApi.open(context, net.base, alice, { timeout: START_TIMEOUT_MS });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    if (!net) return;
    await net.stopDaemons();
    const reports = net.sanitizerReports();
    const exits = net.uncleanExits();
    await net.destroy();
    assert.deepEqual(reports, [], 'a daemon reported memory, leak or undefined-behaviour errors');
    assert.deepEqual(exits, [], 'a daemon did not shut down cleanly');
  });

  // Bob joins once, when the first test needs him, and stays.
  async function bobConnected() {
    if (!bob) bob = net.start(net.hosts.bob, { bootstrap: net.udpAddress(net.hosts.alice) });
    if (!bobApi) bobApi = await NamespaceApi.open(net.hosts.bob, bob, { timeout: START_TIMEOUT_MS });
    if (!bobId) bobId = (await bobApi.json('/api/chat/profile')).id;
    assert.match(bobId, /^[0-9a-f]{64}$/);
    await waitFor(async () => {
      alice.assertRunning();
      const peers = await api.json('/api/peers');
      return Array.isArray(peers) && peers.some((p) => p && p.id === bobId);
    }, { timeout: JOIN_TIMEOUT_MS, interval: 500, what: 'alice to list bob among her peers' });
    return bobId;
  }

  // Bob posts `text` to the room through his own web API and it travels to
  // alice by gossip. Until both sides have finished admitting each other a
  // message may find no peer, so it is said again (numbered) until one
  // reaches alice.
  async function bobSays(text) {
    await bobConnected();
    const deadline = Date.now() + GOSSIP_TIMEOUT_MS;
    for (let attempt = 1; ; attempt++) {
      const said = attempt === 1 ? text : `${text} (${attempt})`;
      await bobApi.post('/api/chat', { room: 'general', message: said });
      try {
        await waitFor(async () => (await roomMessages()).some((m) => m.content === said),
          { timeout: RESEND_AFTER_MS, interval: 100, what: 'bob\'s message at alice' });
        return said;
      } catch (err) {
        if (Date.now() > deadline) throw new Error(`${err.message}; ${bob.describe()}`);
      }
    }
  }

  async function openPage(path) {
    const page = await context.newPage();
    const seen = watchPage(page, net.base);
    const response = await page.goto(net.base + path);
    assert.equal(response.status(), 200);
    return { page, seen, response };
  }

  async function assertClean(page, seen) {
    assert.deepEqual(seen.pageErrors, [], 'page script errors');
    assert.deepEqual(seen.consoleErrors, [], 'console errors');
    assert.deepEqual(await cspViolations(page), [], 'security policy violations');
    assert.deepEqual(seen.foreignRequests, [], 'requests to other origins');
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'injected markup ran');
  }

  async function roomMessages(room = 'general') {
    const list = await api.json('/api/chat?room=' + encodeURIComponent(room));
    return Array.isArray(list) ? list : [];
  }

  test('every page loads under the node\'s security policy and asks only its own origin', async () => {
    const pages = [
      ['/', 'home', 'Velmoran // ANONYMOUS NETWORK', 'VELMORAN TERMINAL v1.0'],
      ['/network', 'network', null, 'VELMORAN NETWORK STATUS // REAL-TIME'],
      ['/chat', 'chat', null, 'VELMORAN SECURE CHAT // ONION ROUTED // E2E ENCRYPTED'],
      ['/marketplace', 'marketplace', null, 'VELMORAN MARKETPLACE // ANONYMOUS P2P COMMERCE'],
      ['/domains', 'domains', null, 'VELMORAN DOMAIN REGISTRY // .VLM NAMING SYSTEM'],
    ];
    for (const [path, name, title, bar] of pages) {
      const { page, seen, response } = await openPage(path);
      assert.match(response.headers()['content-security-policy'] || '', /default-src 'self'/, `${path} is served with the policy`);
      if (title) assert.equal(await page.title(), title);
      assert.ok((await page.locator('.titlebar').first().innerText()).includes(bar), `${path} title bar`);
      const nav = await page.locator('header nav a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
      for (const target of ['/chat', '/network']) assert.ok(nav.includes(target), `${path} links to ${target}`);
      await sleep(2500); // one round of polling
      await screenshot(page, name);
      await assertClean(page, seen);
      await page.close();
    }
  });

  test('home page shows the statistics and its search opens the marketplace', async () => {
    const { page, seen } = await openPage('/');
    const stats = await api.json('/api/stats');
    const want = [String(stats.peers ?? 0), String(stats.listings ?? 0), String(stats.domains ?? 0), stats.anonymous ? 'ACTIVE' : 'BUILD'];
    const shown = () => page.evaluate(() => ['statPeers', 'statListings', 'statDomains', 'statAnon'].map((id) => document.getElementById(id).textContent));
    await waitFor(async () => (await shown()).join() === want.join(), { what: `statistics ${want}` });

    await page.locator('#searchBtn').click(); // empty query: nothing happens
    await page.locator('#searchInput').fill('   ');
    await page.locator('#searchInput').press('Enter');
    await sleep(300);
    assert.equal(new URL(page.url()).pathname, '/');

    await page.locator('#searchInput').fill('lamp & shop');
    await page.locator('#searchInput').press('Enter');
    await page.waitForURL((url) => url.pathname === '/marketplace');
    assert.equal(new URL(page.url()).search, '?q=lamp%20%26%20shop');
    assert.ok((await page.locator('.titlebar').first().innerText()).includes('VELMORAN MARKETPLACE'));
    await assertClean(page, seen);
    await page.close();
  });

  test('network page shows NO_PEERS_CONNECTED, then the second node once it connects', async () => {
    const { page, seen } = await openPage('/network');
    const list = page.locator('#peerList');
    await waitFor(async () => (await list.innerText()).trim() === 'NO_PEERS_CONNECTED', { what: 'NO_PEERS_CONNECTED' });
    const update = await api.json('/api/update');
    await waitFor(async () => (await page.locator('#versionValue').innerText()) === update.current_version, { what: 'the version card' });
    assert.equal(await page.locator('#peersValue').innerText(), '0');
    assert.equal(await page.locator('#anonValue').innerText(), 'BUILD');
    assert.equal(await page.locator('#updateNotice').isHidden(), true, 'no update notice without an updater');

    await bobConnected();
    await waitFor(async () => (await page.locator('#peerList .peer-id').allInnerTexts()).includes(bobId),
      { timeout: PEER_POLL_MS + 5000, what: 'bob in the peer list' });
    assert.match(await page.locator('#peerList .ping').first().innerText(), /^PING: \d\d:\d\d:\d\d$/);
    assert.notEqual(await page.locator('#peersValue').innerText(), '0');
    await screenshot(page, 'network-with-peer');
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: a sent message shows in the room', async () => {
    const { page, seen } = await openPage('/chat');
    await page.locator('#roomList li[data-room="general"]').waitFor();
    const text = unique('hello from the page');
    await page.locator('#msgInput').fill(text);
    await page.locator('#msgInput').press('Enter');
    const row = page.locator('#messages .msg', { hasText: text });
    await row.waitFor();
    assert.equal(await page.locator('#msgInput').inputValue(), '');
    assert.match(await row.getAttribute('class'), /\bown\b/);
    assert.equal(await row.locator('.nick').innerText(), 'alice');

    const stored = (await roomMessages()).find((m) => m.content === text);
    assert.ok(stored, 'the node stored the message');
    assert.equal(stored.room, 'general');

    // Other rooms are other histories.
    await page.locator('#roomList li[data-room="tech"]').click();
    await waitFor(async () => (await page.locator('#chatTitle').innerText()) === '# tech');
    await sleep(MESSAGE_POLL_MS + 500);
    assert.equal(await page.locator('#messages .msg', { hasText: text }).count(), 0);
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: a message from the second node arrives by gossip within the polling interval', async () => {
    await bobConnected();
    const { page, seen } = await openPage('/chat');
    await page.locator('#roomList li[data-room="general"]').waitFor();
    const text = await bobSays(unique('hello from bob'));
    const row = messageRow(page, text);
    await row.waitFor({ timeout: MESSAGE_POLL_MS + RENDER_SLACK_MS });
    assert.equal(await row.locator('.nick').innerText(), 'bob');
    assert.equal(await row.locator('.sid').innerText(), bobId.slice(0, 8));
    assert.doesNotMatch(await row.getAttribute('class'), /\bown\b/);
    await screenshot(page, 'chat-with-messages');
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: markup in messages, nicks, attachment names and reactions is shown as text', async () => {
    // Bob's nick travels inside his signed messages: alice shows it on the
    // row and, from her user table, in the online list.
    const bobNick = `${hostile(10)}bob`;
    await bobConnected();
    await bobApi.post('/api/chat/profile', { nick: bobNick });
    let fromBob;
    try {
      fromBob = await bobSays(`${hostile(1)} says <script>window.__pwned=2</script> ${randomBytes(4).toString('hex')}`);
    } finally {
      await bobApi.post('/api/chat/profile', { nick: 'bob' });
    }

    const nick = `<svg onload="window.__pwned=3">`;
    const caption = unique('*bold* `code` javascript:window.__pwned=4 http://x.invalid/"onmouseover="window.__pwned=5"');
    const fileName = `${hostile(6)}.html`;
    try {
      await api.post('/api/chat/profile', { nick });
      await api.post('/api/chat', {
        room: 'general', message: caption,
        media_type: 'text/html', media_name: fileName, media_data: Buffer.from('<script>window.__pwned=7</script>').toString('base64'),
      }, { multipart: true });
      await api.post('/api/chat', {
        room: 'general', message: '', media_type: 'image/svg+xml', media_name: 'vector.svg',
        media_data: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=8"/>').toString('base64'),
      }, { multipart: true });
      const target = (await roomMessages()).find((m) => m.content === caption);
      assert.ok(target, 'the captioned message is stored');
      await api.post('/api/chat/reaction', { room: 'general', message_id: target.id, emoji: hostile(9) });
    } finally {
      await api.post('/api/chat/profile', { nick: 'alice' });
    }

    const { page, seen } = await openPage('/chat');
    const bobRow = messageRow(page, fromBob);
    const ownRow = page.locator('#messages .msg', { hasText: caption.split(' ').pop() });
    await bobRow.waitFor();
    await ownRow.waitFor();
    for (const row of await page.locator('#messages .msg').all()) await row.hover();
    await sleep(500); // time for any injected image to fail and fire its handler

    assert.equal(await bobRow.locator('.content').innerText(), fromBob);
    assert.equal(await bobRow.locator('.nick').innerText(), bobNick);
    await waitFor(async () => (await page.locator('#userList').innerText()).includes(bobNick), { what: 'bob\'s nick among the online users' });
    assert.equal(await ownRow.locator('.nick').innerText(), nick);
    assert.equal(await ownRow.locator('strong').innerText(), 'bold');
    assert.equal(await ownRow.locator('code').innerText(), 'code');
    assert.ok((await ownRow.locator('.file').innerText()).startsWith(`[FILE] ${fileName} (`));
    assert.equal(await ownRow.locator('.file a').getAttribute('href'),
      'data:application/octet-stream;base64,' + Buffer.from('<script>window.__pwned=7</script>').toString('base64'));
    assert.deepEqual(await ownRow.locator('.reactions button').allInnerTexts(), [`${hostile(9)} 1`]);
    const hrefs = await page.locator('#messages a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    for (const href of hrefs) assert.match(href, /^(https?:\/\/|data:application\/octet-stream;base64,)/);
    assert.ok(hrefs.includes('http://x.invalid/'));
    const images = await page.locator('#messages img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
    for (const src of images) assert.match(src, /^data:image\/(png|jpeg|jpg|gif|webp|bmp|avif);base64,/);
    const handlers = await page.evaluate(() => [...document.querySelectorAll('*')].flatMap((e) =>
      [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${e.tagName} ${a.name}`)));
    assert.deepEqual(handlers, []);
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: switching conversations saves and restores drafts', async () => {
    const userA = randomBytes(32).toString('hex');
    const userB = randomBytes(32).toString('hex');
    // A non-empty draft is enough for the node to open a conversation.
    await api.post('/api/chat/dm/draft', { user: userA, draft: 'first draft for A' });
    await api.post('/api/chat/dm/draft', { user: userB, draft: 'saved draft for B' });

    const { page, seen } = await openPage('/chat');
    const conv = (user) => page.locator(`#convList li[data-user="${user}"]`);
    const input = page.locator('#msgInput');
    await conv(userA).waitFor();
    await conv(userB).waitFor();

    await conv(userA).click();
    await waitFor(async () => (await input.inputValue()) === 'first draft for A', { what: 'A\'s draft in the input' });
    assert.equal(await page.locator('#chatTitle').innerText(), 'DM: ' + userA.slice(0, 12));
    await input.fill('unsent text for A');
    await waitFor(() => seen.requests.some((r) => r.method === 'POST' && r.url.endsWith('/api/chat/dm/typing') &&
      new URLSearchParams(r.body).get('user') === userA && new URLSearchParams(r.body).get('typing') === 'true'),
    { what: 'the typing notice for A' });

    const requestsBefore = seen.requests.length;
    await conv(userB).click();
    await waitFor(async () => (await input.inputValue()) === 'saved draft for B', { what: 'B\'s draft in the input' });
    assert.deepEqual(await api.json('/api/chat/dm/draft?user=' + userA), { draft: 'unsent text for A' });
    // The draft of the conversation left is saved before the next one is opened.
    const order = seen.requests.slice(requestsBefore).map((r) => `${r.method} ${new URL(r.url).pathname}`);
    const saved = order.indexOf('POST /api/chat/dm/draft');
    assert.ok(saved >= 0, 'the draft was posted');
    assert.ok(saved < order.indexOf('GET /api/chat/dm/read'), `draft saved first: ${order.join(', ')}`);
    await waitFor(async () => (await conv(userA).innerText()).includes('[draft]'), { what: 'the draft mark on A' });

    await conv(userA).click();
    await waitFor(async () => (await input.inputValue()) === 'unsent text for A', { what: 'A\'s draft restored' });
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: an attachment over 1 MiB is refused and nothing is sent', async () => {
    const { page, seen } = await openPage('/chat');
    await page.locator('#roomList li[data-room="general"]').waitFor();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    const sends = () => seen.requests.filter((r) => r.method === 'POST' && /\/api\/chat(\/dm)?$/.test(new URL(r.url).pathname));

    await page.locator('#fileInput').setInputFiles({ name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(ONE_MIB + 1) });
    await waitFor(() => dialogs.length === 1, { what: 'the size alert' });
    assert.equal(dialogs[0], 'File too large. Max 1MB.');
    assert.equal(await page.locator('#notice').innerText(), 'File too large. Max 1MB.');
    assert.equal(await page.locator('#attachBar').isHidden(), true);
    await page.locator('#sendBtn').click();
    await page.locator('#msgInput').press('Enter');

    // Exactly 1 MiB is still allowed; it is taken off again unsent.
    await page.locator('#fileInput').setInputFiles({ name: 'exact.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(ONE_MIB) });
    await page.locator('#attachBar').waitFor({ state: 'visible' });
    assert.match(await page.locator('#attachText').innerText(), /exact\.bin/);
    await page.locator('#attachCancel').click();
    await page.locator('#sendBtn').click();
    await sleep(1000);
    assert.equal(dialogs.length, 1);
    assert.deepEqual(sends(), [], 'nothing was posted');

    // A small picture goes out and comes back inline.
    const caption = unique('tiny picture');
    await page.locator('#fileInput').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: Buffer.from(PNG_1X1, 'base64') });
    await page.locator('#attachBar').waitFor({ state: 'visible' });
    await page.locator('#msgInput').fill(caption);
    await page.locator('#sendBtn').click();
    const row = page.locator('#messages .msg', { hasText: caption });
    await row.waitFor();
    assert.equal(await row.locator('img').getAttribute('src'), 'data:image/png;base64,' + PNG_1X1);
    assert.equal(sends().length, 1);
    const stored = (await roomMessages()).find((m) => m.content === caption);
    assert.equal(stored?.media?.type, 'image/png');
    assert.equal(stored?.media?.name, 'dot.png');
    assert.equal(stored?.media?.data, PNG_1X1);
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: own messages can be reacted to, edited, pinned and deleted', async () => {
    const { page, seen } = await openPage('/chat');
    const dialogs = answerDialogs(page);
    await page.locator('#roomList li[data-room="general"]').waitFor();
    const text = unique('to be changed');
    await page.locator('#msgInput').fill(text);
    await page.locator('#msgInput').press('Enter');
    const stored = await waitFor(async () => (await roomMessages()).find((m) => m.content === text), { what: 'the message at the node' });
    const row = page.locator(`#messages .msg[data-id="${stored.id}"]`);
    await row.waitFor();
    const act = async (action) => {
      await row.hover();
      await row.locator(`[data-action="${action}"]`).click();
    };

    await act('react');
    await waitFor(async () => (await row.locator('.reactions button').allInnerTexts()).join() === '👍 1', { what: 'the reaction' });
    assert.deepEqual(posted(seen, '/api/chat/reaction'), [{ room: 'general', message_id: stored.id, emoji: '👍' }]);

    const edited = unique('changed text');
    dialogs.answers.push(edited);
    await act('edit');
    await waitFor(async () => (await row.locator('.content').innerText()) === edited, { what: 'the edited text' });
    const after = (await roomMessages()).find((m) => m.id === stored.id);
    assert.equal(await row.locator('.edited').count(), after.edited === true ? 1 : 0, '"(edited)" follows the answer');

    await act('pin');
    await waitFor(async () => ((await api.json('/api/chat/pinned?room=general')) || []).some((m) => m.id === stored.id),
      { what: 'the pinned message' });

    dialogs.answers.push(false);
    await act('delete');
    await sleep(500);
    assert.equal(await row.locator('.content').innerText(), edited, 'a cancelled delete keeps the message');
    dialogs.answers.push(true);
    await act('delete');
    await waitFor(async () => (await row.locator('.content').innerText()) === '[deleted]', { what: 'the deleted message' });
    assert.match(await row.getAttribute('class'), /\bsystem\b/);
    assert.deepEqual(dialogs.shown, ['prompt', 'confirm', 'confirm']);
    assert.deepEqual(posted(seen, '/api/chat/delete'), [{ message_id: stored.id }]);
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: the conversation menu pins, mutes, names, searches, clears, deletes and archives', async () => {
    const user = randomBytes(32).toString('hex');
    const other = randomBytes(32).toString('hex');
    await api.post('/api/chat/dm/draft', { user, draft: 'opening line' });
    await api.post('/api/chat/dm/draft', { user: other, draft: 'later' });

    const { page, seen } = await openPage('/chat');
    const dialogs = answerDialogs(page);
    const conv = (u) => page.locator(`#convList li[data-user="${u}"]`);
    const input = page.locator('#msgInput');
    const menu = async (u, label) => {
      await conv(u).click({ button: 'right' });
      await page.locator('#popupMenu button', { hasText: new RegExp(`^${label}$`) }).click();
    };
    await conv(user).click();
    await waitFor(async () => (await input.inputValue()) === 'opening line', { what: 'the draft' });
    const needle = unique('needle');
    for (const text of [needle, 'haystack']) {
      await input.fill(text);
      await input.press('Enter');
      await page.locator('#messages .msg', { hasText: text }).waitFor();
    }
    // The draft went out as a message, so it is not offered again.
    await waitFor(async () => (await api.json('/api/chat/dm/draft?user=' + user)).draft === '', { what: 'the draft to be cleared' });

    await menu(user, 'PIN');
    await waitFor(async () => (await conv(user).locator('.mark').allInnerTexts()).includes('PIN'), { what: 'the pin mark' });
    await menu(user, 'MUTE');
    await waitFor(async () => (await conv(user).locator('.mark').allInnerTexts()).includes('MUTE'), { what: 'the mute mark' });
    assert.deepEqual(posted(seen, '/api/chat/dm/pin'), [{ user, pinned: 'true' }]);
    assert.deepEqual(posted(seen, '/api/chat/dm/mute'), [{ user, muted: 'true' }]);

    dialogs.answers.push('shopkeeper');
    await menu(user, 'NICKNAME');
    await waitFor(async () => (await api.json('/api/chat/dm/nickname?user=' + user)).nickname === 'shopkeeper', { what: 'the nickname' });

    dialogs.answers.push('needle');
    await menu(user, 'SEARCH');
    await page.locator('#messages .msg.hit', { hasText: needle }).waitFor();

    dialogs.answers.push(false);
    await menu(user, 'CLEAR HISTORY');
    dialogs.answers.push(true);
    await menu(user, 'CLEAR HISTORY');
    await page.locator('#messages .placeholder').waitFor();
    assert.deepEqual(posted(seen, '/api/chat/dm/clear'), [{ user }], 'only the confirmed clear was sent');

    dialogs.answers.push(false);
    await menu(user, 'DELETE');
    dialogs.answers.push(true);
    await menu(user, 'DELETE');
    await waitFor(async () => (await page.locator('#chatTitle').innerText()) === '# general', { what: 'the way back to the room' });
    assert.deepEqual(posted(seen, '/api/chat/dm/delete'), [{ user, all: 'true' }], 'only the confirmed delete was sent');
    const listed = async () => ((await api.json('/api/chat/conversations')) || []).flatMap((c) => c.participants);
    assert.ok(!(await listed()).includes(user), 'the conversation is gone');
    await conv(user).waitFor({ state: 'detached' });

    await menu(other, 'ARCHIVE');
    await conv(other).waitFor({ state: 'detached' });
    assert.ok(!(await listed()).includes(other));
    assert.ok(((await api.json('/api/chat/dm/archive')) || []).some((c) => c.user === other), 'listed among the archived');
    assert.deepEqual(dialogs.shown, ['prompt', 'prompt', 'confirm', 'confirm', 'confirm', 'confirm']);
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: the user search finds the second node and its profile opens a conversation', async () => {
    await bobSays(unique('bob checks in')); // so that alice knows bob as a user

    const { page, seen } = await openPage('/chat');
    await page.locator('#userSearch').fill('bo');
    const result = page.locator('#searchResults li', { hasText: 'bob' });
    await result.waitFor();
    await result.click();
    await waitFor(async () => (await page.locator('#profileNick').innerText()) === 'bob', { what: 'bob\'s profile' });
    assert.equal(await page.locator('#profileId').innerText(), bobId);
    await page.locator('#profileDM').click();
    await waitFor(async () => (await page.locator('#chatTitle').innerText()) === 'DM: ' + bobId.slice(0, 12), { what: 'the conversation' });

    const text = unique('hi bob');
    await page.locator('#msgInput').fill(text);
    await page.locator('#sendBtn').click();
    const row = page.locator('#messages .msg', { hasText: text });
    await row.waitFor();
    assert.match(await row.getAttribute('class'), /\bdirect\b/);
    const sent = seen.requests.find((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/chat/dm');
    assert.match(sent.body, new RegExp(`name="user"\r\n\r\n${bobId}\r\n`));
    await screenshot(page, 'chat-conversation');
    await assertClean(page, seen);
    await page.close();
  });

  test('chat page: the voice button records and sends an audio/webm attachment', async () => {
    const { page, seen } = await openPage('/chat');
    await page.locator('#roomList li[data-room="general"]').waitFor();
    const voice = page.locator('#voiceBtn');
    await voice.click();
    await waitFor(async () => (await voice.innerText()) === 'STOP', { what: 'the recording to start' });
    await sleep(1500);
    await voice.click();
    const post = await waitFor(() => seen.requests.find((r) => r.method === 'POST' && new URL(r.url).pathname === '/api/chat'),
      { what: 'the voice message POST' });
    assert.match(post.body, /name="media_type"\r\n\r\naudio\/webm\r\n/);
    const name = post.body.match(/name="media_name"\r\n\r\n(voice_\d+\.webm)\r\n/);
    assert.ok(name, 'named voice_<milliseconds>.webm');
    const stored = await waitFor(async () => (await roomMessages()).find((m) => m.media && m.media.name === name[1]),
      { what: 'the voice message at the node' });
    assert.equal(stored.media.type, 'audio/webm');
    const audio = page.locator(`#messages .msg[data-id="${stored.id}"] audio`);
    await audio.waitFor();
    assert.ok((await audio.getAttribute('src')).startsWith('data:audio/webm;base64,'));
    await assertClean(page, seen);
    await page.close();
  });
});
