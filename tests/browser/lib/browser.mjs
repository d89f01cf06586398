// Headless Chromium for the page tests, plus the watchers every test uses to
// catch script errors, policy violations and requests leaving the node.
import { mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const PAGES_DIR = join(REPO_ROOT, 'web/pages');
export const CHROMIUM = process.env.VLM_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOT_DIR = resolve(process.env.VLM_SCREENSHOT_DIR || join(REPO_ROOT, 'build/browser-screenshots'));

// The policy the node's web server sends with every page.
export const PAGE_CSP = "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; " +
  "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Nothing in the browser may reach out: no updates, no sync, no QUIC probes.
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

// A synthetic microphone, so that voice recording can be driven headless.
const FAKE_MEDIA_ARGS = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];

// Playwright gives every launch a fresh temporary --user-data-dir of its own.
export async function launchBrowser(executablePath = CHROMIUM, { fakeMicrophone = false } = {}) {
  const args = fakeMicrophone ? [...CHROMIUM_ARGS, ...FAKE_MEDIA_ARGS] : CHROMIUM_ARGS;
  return chromium.launch({ executablePath, headless: true, args, timeout: 60_000 });
}

export async function newContext(browser, { microphone = false } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    permissions: microphone ? ['microphone'] : [],
  });
  // Runs before any page script, outside the page's policy.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  return context;
}

// Collects what went wrong on a page while a test drives it.
export function watchPage(page, origin) {
  const seen = { pageErrors: [], consoleErrors: [], foreignRequests: [], requests: [] };
  page.on('pageerror', (err) => seen.pageErrors.push(String(err && err.stack ? err.stack : err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') seen.consoleErrors.push(`${msg.text()} [${msg.location().url || 'page'}]`);
  });
  page.on('request', (req) => {
    const url = req.url();
    seen.requests.push({ method: req.method(), url, body: req.postData() });
    if (/^(data|blob|about):/.test(url)) return;
    if (origin && new URL(url).origin !== origin) seen.foreignRequests.push(url);
  });
  return seen;
}

export async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations || []);
}

export async function screenshot(page, name) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, name + '.png'), fullPage: true });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls a condition until it holds or the deadline passes; returns its last value.
export async function waitFor(condition, { timeout = 10_000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ''));
    }
    await sleep(interval);
  }
}
