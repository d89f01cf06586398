// Pages served from the source tree with the node's headers, and API answers
// scripted per test. Used only where broken or hostile answers are the point:
// a real node never sends most of them.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { PAGE_CSP, PAGES_DIR } from './browser.mjs';

const PAGES = {
  '/': 'home.html',
  '/index.html': 'home.html',
  '/marketplace': 'marketplace.html',
  '/chat': 'chat.html',
  '/domains': 'domains.html',
  '/network': 'network.html',
};

const LOGO = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"><ellipse cx="100" cy="50" rx="90" ry="40" fill="#0a2e15"/>' +
  '<text x="100" y="58" font-family="monospace" font-weight="bold" font-size="22" text-anchor="middle" fill="#33ff66">VELMORAN</text></svg>';

export async function startPageServer() {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    if (PAGES[path]) {
      const body = await readFile(join(PAGES_DIR, PAGES[path]));
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': PAGE_CSP });
      res.end(body);
    } else if (path === '/assets/logo.png') {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
      res.end(LOGO);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end('404 page not found\n');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Scripted answers. `json(v)` answers v as JSON, `text(status, body)` a raw
// body, ABORT a failed request. A function answer is called with the request.
export const json = (value) => ({ status: 200, type: 'application/json', body: JSON.stringify(value) + '\n' });
export const text = (status, body, type = 'text/plain; charset=utf-8') => ({ status, type, body });
export const ABORT = Symbol('abort');

// A route that answers its list in order and then keeps answering the last one.
export function sequence(...answers) {
  let next = 0;
  return () => answers[Math.min(next++, answers.length - 1)];
}

// Routes every /api/ request of the page through `routes` (path -> answer)
// and records it. Unknown paths answer 404 like the node does.
export async function mockApi(page, routes) {
  const calls = [];
  await page.route((url) => url.pathname.startsWith('/api/'), async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    calls.push({ method: req.method(), path: url.pathname, query: url.searchParams, body: req.postData() || '' });
    let answer = routes[url.pathname];
    while (typeof answer === 'function') answer = await answer(req, url);
    if (answer === ABORT) return route.abort('failed');
    if (answer === undefined) answer = text(404, '404 page not found\n');
    return route.fulfill({ status: answer.status, contentType: answer.type, body: answer.body });
  });
  return {
    calls,
    count: (path, method) => calls.filter((c) => c.path === path && (!method || c.method === method)).length,
  };
}
