// Real daemons for the page tests. Every node gets a network namespace of its
// own (the web server always listens on 127.0.0.1:8080), and the namespaces
// of one run are joined by a veth pair on a /30 of their own, so the nodes
// talk over a real link with real addresses while nothing reaches the
// machine's own network or another run.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createWriteStream, existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { CHROMIUM, REPO_ROOT, waitFor } from './browser.mjs';

const run = promisify(execFile);

export const WEB_PORT = 8080;
export const UDP_PORT = 4242;
export const LOG_DIR = process.env.VLM_BROWSER_LOG_DIR || join(REPO_ROOT, 'build/browser-logs');
const NS_FETCH = join(dirname(fileURLToPath(import.meta.url)), 'ns_fetch.mjs');
const STOP_GRACE_MS = 15_000;
const MAX_KEPT_OUTPUT = 1 << 20;
const FETCH_TIMEOUT_MS = 10_000;
// Beyond the request's own time limit: starting Node.js inside the namespace.
const FETCH_PROCESS_SLACK_MS = 10_000;
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;
const LINK = 'vlm0';

// Everything started here, so that an aborted run still cleans up. Deleting
// a namespace also deletes its end of the veth pair, and with it the pair.
const live = { namespaces: new Set(), processes: new Set() };

function cleanUpNow() {
  for (const child of live.processes) {
    try { child.kill('SIGKILL'); } catch (_) { /* already gone */ }
  }
  for (const ns of live.namespaces) {
    try { execFileSync('ip', ['netns', 'del', ns], { stdio: 'ignore' }); } catch (_) { /* already gone */ }
  }
}
process.on('exit', cleanUpNow);
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.on(signal, () => {
    cleanUpNow();
    process.exit(128 + number);
  });
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Namespaces carry the pid of the run that made them. A run killed outright
// (a time limit's SIGKILL) cannot clean up, so the next run removes what such
// runs left: the processes still inside, then the namespaces.
async function sweepAbandonedNamespaces() {
  const { stdout } = await run('ip', ['netns', 'list']);
  for (const line of stdout.split('\n')) {
    const m = line.match(/^(vlmbt-(\d+)-[0-9a-f]+-[ab])\b/);
    if (!m || processAlive(Number(m[2]))) continue;
    const pids = await run('ip', ['netns', 'pids', m[1]]).then((r) => r.stdout.split(/\s+/).filter(Boolean), () => []);
    for (const pid of pids) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch (_) { /* already gone */ }
    }
    await run('ip', ['netns', 'del', m[1]]).catch(() => {});
  }
}

// Why daemon tests cannot run here, or '' when they can.
export async function daemonTestsUnavailable(bin) {
  if (!bin) return 'VELMORAD_BIN is not set: pass the path of the velmorad binary to run.sh';
  if (!existsSync(bin)) return `VELMORAD_BIN ${bin} does not exist`;
  const probe = 'vlmbt-probe-' + randomBytes(3).toString('hex');
  try {
    await run('ip', ['netns', 'add', probe]);
  } catch (err) {
    return 'network namespaces are unavailable (the daemon tests need root and iproute2): ' +
      String(err.stderr || err.message).trim();
  }
  await run('ip', ['netns', 'del', probe]).catch(() => {});
  return '';
}

export class Daemon {
  constructor(name, child, dataDir, logPath) {
    this.name = name;
    this.dataDir = dataDir;
    this.child = child;
    this.logPath = logPath;
    this.stdout = '';
    this.stderr = '';
    this.exitCode = undefined;
    const log = createWriteStream(logPath);
    const keep = (key) => (chunk) => {
      log.write(chunk);
      this[key] = (this[key] + chunk.toString('utf8')).slice(-MAX_KEPT_OUTPUT);
    };
    child.stdout.on('data', keep('stdout'));
    child.stderr.on('data', keep('stderr'));
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitCode = signal || code;
        live.processes.delete(child);
        log.end();
        resolve(this.exitCode);
      });
    });
  }

  get running() { return this.exitCode === undefined; }

  describe() {
    const tail = (text) => text.split('\n').slice(-15).join('\n');
    return `${this.name} (log ${this.logPath})\n--- stdout ---\n${tail(this.stdout)}\n--- stderr ---\n${tail(this.stderr)}`;
  }

  assertRunning() {
    if (!this.running) throw new Error(`daemon ${this.name} exited with ${this.exitCode}: ${this.describe()}`);
  }

  sanitizerReport() {
    const m = this.stderr.match(SANITIZER_REPORT);
    return m ? this.stderr.slice(Math.max(0, m.index - 200), m.index + 4000) : '';
  }

  async stop() {
    if (this.running) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_GRACE_MS);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// Two hosts, `alice` and `bob`, each a namespace with one end of the link.
export class NodeNetwork {
  static async create(bin) {
    await sweepAbandonedNamespaces();
    const tag = `${process.pid}-${randomBytes(3).toString('hex')}`;
    // A random 10.x.y.z/30 per run: .1 for alice, .2 for bob.
    const [b, c, d] = randomBytes(3);
    const prefix = `10.${b}.${c}.`;
    const first = d & 0xfc;
    const hosts = {
      alice: { name: 'alice', ns: `vlmbt-${tag}-a`, ip: prefix + (first + 1) },
      bob: { name: 'bob', ns: `vlmbt-${tag}-b`, ip: prefix + (first + 2) },
    };
    const dir = await mkdtemp(join(tmpdir(), 'vlm-browser-'));
    const net = new NodeNetwork(hosts, dir, bin);
    try {
      for (const host of Object.values(hosts)) {
        await run('ip', ['netns', 'add', host.ns]);
        live.namespaces.add(host.ns);
        net.namespaces.push(host.ns);
        await run('ip', ['-n', host.ns, 'link', 'set', 'lo', 'up']);
      }
      // Both ends are made inside their namespaces, so nothing ever appears
      // in the machine's own namespace.
      await run('ip', ['-n', hosts.alice.ns, 'link', 'add', LINK, 'type', 'veth', 'peer', 'name', LINK, 'netns', hosts.bob.ns]);
      for (const host of Object.values(hosts)) {
        await run('ip', ['-n', host.ns, 'addr', 'add', `${host.ip}/30`, 'dev', LINK]);
        await run('ip', ['-n', host.ns, 'link', 'set', LINK, 'up']);
      }
      await mkdir(LOG_DIR, { recursive: true });
    } catch (err) {
      await net.destroy();
      throw new Error(`cannot set up the test network: ${String(err.stderr || err.message).trim()}`);
    }
    return net;
  }

  constructor(hosts, dir, bin) {
    this.hosts = hosts;
    this.dir = dir;
    this.bin = bin;
    this.namespaces = [];
    this.daemons = [];
    // The same address in every namespace: each reaches its own node.
    this.base = `http://127.0.0.1:${WEB_PORT}`;
  }

  udpAddress(host) { return `${host.ip}:${UDP_PORT}`; }

  // Starts velmorad with its web server inside `host`'s namespace.
  start(host, { bootstrap = '' } = {}) {
    const dataDir = join(this.dir, host.name);
    const args = ['-data-dir', dataDir, '-listen', this.udpAddress(host), '-proxy', '-no-update', '-name', host.name];
    if (bootstrap) args.push('-bootstrap', bootstrap);
    const child = spawn('ip', ['netns', 'exec', host.ns, this.bin, ...args], {
      cwd: this.dir,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    live.processes.add(child);
    const daemon = new Daemon(host.name, child, dataDir, join(LOG_DIR, `${host.name}.log`));
    this.daemons.push(daemon);
    return daemon;
  }

  // Playwright starts this instead of Chromium; it talks to the browser over
  // a pipe, so the browser may live in another namespace.
  async chromiumWrapper(host) {
    const path = join(this.dir, `chromium-in-${host.name}.sh`);
    await writeFile(path, `#!/bin/sh\nexec ip netns exec ${host.ns} ${CHROMIUM} "$@"\n`);
    await chmod(path, 0o755);
    return path;
  }

  // Stops every daemon (SIGTERM, then SIGKILL after a grace period).
  async stopDaemons() {
    await Promise.all(this.daemons.map((d) => d.stop()));
  }

  async destroy() {
    await this.stopDaemons();
    for (const ns of this.namespaces) {
      if (!live.namespaces.has(ns)) continue;
      await run('ip', ['netns', 'del', ns]).catch(() => {});
      live.namespaces.delete(ns);
    }
    await rm(this.dir, { recursive: true, force: true });
  }

  // After stopDaemons: what went wrong at run time or at exit (leaks are
  // reported only then), and daemons that did not end cleanly on SIGTERM.
  sanitizerReports() {
    return this.daemons.map((d) => d.sanitizerReport() && `${d.name}:\n${d.sanitizerReport()}`).filter(Boolean);
  }

  uncleanExits() {
    return this.daemons.filter((d) => d.exitCode !== 0).map((d) => `${d.name} ended with ${d.exitCode}: ${d.describe()}`);
  }
}

// The JSON API of one node. `call` answers { status, text }.
class ApiClient {
  async json(path) {
    const res = await this.call(path);
    if (res.status !== 200) throw new Error(`${path} answered ${res.status}: ${res.text}`);
    return JSON.parse(res.text);
  }

  async post(path, fields, { multipart = false } = {}) {
    const res = await this.call(path, multipart ? { multipart: fields } : { form: fields });
    if (res.status !== 200) throw new Error(`POST ${path} answered ${res.status}: ${res.text}`);
    return res;
  }

  // Waits until the node's web server answers.
  async waitUntilServing(daemon, timeout) {
    try {
      await waitFor(async () => {
        daemon.assertRunning();
        const res = await this.call('/api/version', { timeoutMs: 3000 }).catch(() => null);
        return res && res.status === 200;
      }, { timeout, interval: 250, what: `the web server of ${daemon.name}` });
    } catch (err) {
      throw new Error(`${err.message}; ${daemon.describe()}`);
    }
    return this;
  }
}

// A page parked on the node's origin, used to call the JSON API from inside
// the browser's namespace exactly as the pages do.
export class NodeApi extends ApiClient {
  constructor(page) {
    super();
    this.page = page;
  }

  static async open(context, base, daemon, { timeout = 60_000 } = {}) {
    const page = await context.newPage();
    try {
      await waitFor(async () => {
        daemon.assertRunning();
        const res = await page.goto(base + '/api/version', { timeout: 3000 }).catch(() => null);
        return res && res.ok();
      }, { timeout, interval: 250, what: `the web server of ${daemon.name}` });
    } catch (err) {
      throw new Error(`${err.message}; ${daemon.describe()}`);
    }
    return new NodeApi(page);
  }

  async call(path, { method, form, multipart, timeoutMs = FETCH_TIMEOUT_MS } = {}) {
    return this.page.evaluate(async ({ path, method, form, multipart, timeoutMs }) => {
      let body;
      if (form) body = new URLSearchParams(form);
      if (multipart) {
        body = new FormData();
        for (const [k, v] of Object.entries(multipart)) body.append(k, v);
      }
      const res = await fetch(path, {
        method: method || (body ? 'POST' : 'GET'), body, cache: 'no-store', signal: AbortSignal.timeout(timeoutMs),
      });
      return { status: res.status, text: await res.text() };
    }, { path, method, form, multipart, timeoutMs });
  }
}

// The API of a node in another namespace, for the node that has no browser:
// each call runs one short Node.js process inside that namespace.
export class NamespaceApi extends ApiClient {
  constructor(host) {
    super();
    this.host = host;
  }

  static async open(host, daemon, { timeout = 60_000 } = {}) {
    return new NamespaceApi(host).waitUntilServing(daemon, timeout);
  }

  call(path, { method, form, multipart, timeoutMs = FETCH_TIMEOUT_MS } = {}) {
    const request = JSON.stringify({ url: `http://127.0.0.1:${WEB_PORT}${path}`, method, form, multipart, timeoutMs });
    return new Promise((resolve, reject) => {
      const child = spawn('ip', ['netns', 'exec', this.host.ns, process.execPath, NS_FETCH], { stdio: ['pipe', 'pipe', 'pipe'] });
      live.processes.add(child);
      let out = '';
      let err = '';
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs + FETCH_PROCESS_SLACK_MS);
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { err += d; });
      child.on('error', reject);
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        live.processes.delete(child);
        let answer;
        try {
          answer = JSON.parse(out);
        } catch (_) {
          reject(new Error(`${path} at ${this.host.name}: helper ended with ${signal || code}: ${err.trim()}`));
          return;
        }
        if (answer.error) reject(new Error(`${path} at ${this.host.name}: ${answer.error}`));
        else resolve({ status: answer.status, text: answer.text });
      });
      child.stdin.end(request);
    });
  }
}
