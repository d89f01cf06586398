// One HTTP request made from wherever this process runs; the harness starts
// it with `ip netns exec <namespace> node ns_fetch.mjs` to reach a web server
// that listens on the loopback interface of another network namespace.
// Reads the request as JSON on standard input:
//   { url, method?, form?: {k: v}, multipart?: {k: v}, timeoutMs? }
// and writes the answer as JSON on standard output:
//   { status, type, text }   or   { error }   when no answer came.
const DEFAULT_TIMEOUT_MS = 10_000;

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function main() {
  const { url, method, form, multipart, timeoutMs } = JSON.parse(await readStdin());
  let body;
  if (form) body = new URLSearchParams(form);
  if (multipart) {
    body = new FormData();
    for (const [k, v] of Object.entries(multipart)) body.append(k, v);
  }
  try {
    const res = await fetch(url, {
      method: method || (body ? 'POST' : 'GET'),
      body,
      signal: AbortSignal.timeout(timeoutMs || DEFAULT_TIMEOUT_MS),
    });
    return { status: res.status, type: res.headers.get('content-type') || '', text: await res.text() };
  } catch (err) {
    const cause = err && err.cause ? ` (${err.cause.code || err.cause.message || err.cause})` : '';
    return { error: `${err && err.message ? err.message : err}${cause}` };
  }
}

process.stdout.write(JSON.stringify(await main()) + '\n');
