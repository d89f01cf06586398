// The pages are single self-contained documents that load nothing from
// outside the node: no web fonts, no placeholder images, no scripts or style
// sheets of their own to fetch.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { PAGES_DIR } from '../lib/browser.mjs';

const PAGES = ['home.html', 'network.html', 'chat.html', 'marketplace.html', 'domains.html'];

const FORBIDDEN = [
  [/\b(?:https?|wss?|ftp):\/\//i, 'an absolute outside address'],
  [/(?:src|href|action)\s*=\s*["']?\/\//i, 'a protocol-relative address'],
  [/@import/i, 'a style sheet import'],
  [/<script[^>]*\ssrc\s*=/i, 'an external script'],
  [/<link[^>]*rel\s*=\s*["']?(?:stylesheet|preload|preconnect|dns-prefetch)/i, 'an external style sheet or prefetch'],
  [/<(?:iframe|object|embed)\b/i, 'an embedded document'],
  [/\beval\s*\(|new\s+Function\s*\(/, 'code built from text'],
];

for (const name of PAGES) {
  test(`${name} is self-contained and names no outside address`, async () => {
    const html = await readFile(join(PAGES_DIR, name), 'utf8');
    assert.match(html, /^<!DOCTYPE html>/i);
    for (const [pattern, what] of FORBIDDEN) {
      const hit = html.match(pattern);
      assert.ok(!hit, `${name} contains ${what}: ${hit && html.slice(Math.max(0, hit.index - 40), hit.index + 60)}`);
    }
    const styles = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n');
    const url = styles.match(/url\(\s*["']?(?!data:)/i);
    assert.ok(!url, `${name} loads a style resource: ${url && styles.slice(url.index, url.index + 60)}`);
  });
}
