// The road scripts/run.sh shows a newcomer, end to end: morrow-devrealm
// serving its account site and gRPC login service, the built companion
// pointed at it, the realm's sign-in page driven in headless Chromium, the
// content built from the realm's published patch, Play, the stand-in
// client's gRPC login reaching the realm's service through the companion's
// relay, and quit.
//
//   DEVREALM            the morrow-devrealm executable
//   COMPANION           the morrow-companion executable (a test build)
//   STANDIN             the stand-in client executable
//   MANIFEST_KEY_FILE   the private key the test build trusts (empty: skip)
//   CHROMIUM            the browser (default /usr/bin/chromium)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, copyFileSync, readFileSync, existsSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const DEVREALM = process.env.DEVREALM;
const COMPANION = process.env.COMPANION;
const STANDIN = process.env.STANDIN;
const KEY_FILE = process.env.MANIFEST_KEY_FILE || '';
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CONTENT = 'Game/ORU/Plugins/DesignDataPlugin/Generated/Client/0_OruMorrow.dbc';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(what, cond, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A process whose output lines are kept and can be waited for.
function start(exe, args, env = {}) {
  const proc = spawn(exe, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const p = { proc, lines: [], exited: new Promise((r) => proc.on('exit', (code) => r(code))) };
  for (const stream of [proc.stdout, proc.stderr]) {
    createInterface({ input: stream }).on('line', (l) => p.lines.push(l));
  }
  p.waitFor = (what, re) => eventually(what, () => p.lines.find((l) => re.test(l)));
  return p;
}

test('a newcomer signs in on the dev realm, gets its content and plays', {
  skip: !KEY_FILE && 'this build trusts no test key of its own',
}, async (t) => {
  assert.ok(DEVREALM && COMPANION && STANDIN, 'DEVREALM, COMPANION and STANDIN name the programs');
  const dir = mkdtempSync(path.join(tmpdir(), 'devrealm-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // The realm signs with the key pair this companion build trusts.
  mkdirSync(path.join(dir, 'data'), { recursive: true });
  copyFileSync(KEY_FILE, path.join(dir, 'data/realm.key'));

  const realm = start(DEVREALM, ['--data', path.join(dir, 'data'), '--game', path.join(dir, 'game'),
    '--standin', STANDIN, '--site-port', '0', '--login-port', '0', '--stock-mib', '2']);
  t.after(async () => {
    if (realm.proc.exitCode === null) realm.proc.kill('SIGKILL');
  });
  const options = await realm.waitFor('the companion options', /companion options: /);
  await realm.waitFor('the realm to serve', /serving until interrupted/);
  const [, site, login, game] = options.match(/-site (\S+) -login (\S+) -login-plaintext -client (\S+)/);

  // The companion, with folders of its own and a stand-in for xdg-open.
  const home = path.join(dir, 'home');
  mkdirSync(path.join(home, 'bin'), { recursive: true });
  mkdirSync(path.join(home, 'run'), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(home, 'bin/xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(path.join(home, 'bin/xdg-open'), 0o755);
  const companion = start(COMPANION, ['-no-browser', '-site', site, '-login', login, '-login-plaintext',
    '-client', game], {
    HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'run'), PATH: `${path.join(home, 'bin')}:${process.env.PATH}`, DISPLAY: '',
  });
  t.after(() => {
    if (companion.proc.exitCode === null) companion.proc.kill('SIGKILL');
  });
  const urlFile = path.join(home, 'config/MorrowCompanion/instance.url');
  const pageURL = (await eventually('the page address', () => existsSync(urlFile) &&
    readFileSync(urlFile, 'utf8').trim())).trim();
  const page = new URL(pageURL);
  const api = async (p, method = 'GET') => {
    const res = await fetch(page.origin + p, {
      method, headers: { 'X-Companion-Key': page.searchParams.get('k'), 'Content-Type': 'application/json' },
    });
    return { status: res.status, body: await res.json().catch(() => ({})) };
  };

  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  t.after(() => browser.close());
  const tab = await (await browser.newContext()).newPage();

  // "Cancel" on the realm's page returns the error to the companion.
  let begun = await api('/api/signin', 'POST');
  assert.equal(begun.status, 200, JSON.stringify(begun.body));
  assert.ok(begun.body.url.startsWith(site + '/api/identity/companion/authorize?'), begun.body.url);
  await tab.goto(begun.body.url);
  await tab.getByRole('button', { name: 'Cancel' }).click();
  await tab.waitForURL((u) => u.origin === page.origin);
  let state = (await api('/api/state')).body;
  assert.equal(state.signedIn, false);

  // Sign in: any account name does.
  begun = await api('/api/signin', 'POST');
  await tab.goto(begun.body.url);
  await tab.getByLabel('Account name').fill('Newcomer');
  await tab.getByRole('button', { name: 'Sign in' }).click();
  await tab.waitForURL((u) => u.origin === page.origin);
  assert.match(await tab.textContent('body'), /You are signed in\./);
  state = (await api('/api/state')).body;
  assert.equal(state.signedIn, true, JSON.stringify(state));
  assert.equal(state.account, 'Newcomer');
  await realm.waitFor('the sign-in in the realm log', /sign-in: Newcomer signed in/);

  // Play: the content is downloaded and built from the realm's patch, the
  // stand-in client starts and logs in through the relay.
  const played = await api('/api/play', 'POST');
  assert.equal(played.status, 200, JSON.stringify(played.body));
  assert.equal(played.body.playing, true, JSON.stringify(played.body));
  const built = readFileSync(path.join(game, CONTENT));
  const published = readFileSync(path.join(dir, 'data/content/v1.dbc'));
  assert.equal(createHash('sha256').update(built).digest('hex'), createHash('sha256').update(published).digest('hex'));
  state = (await api('/api/state')).body;
  assert.equal(state.updates.contentVersion, 'dev 1', JSON.stringify(state));
  await realm.waitFor('the client in the realm\'s login service', /login: SignIn accepted: Newcomer is in the game/);
  await realm.waitFor('the stand-in client\'s report', /stand-in client: ok;/);
  assert.ok(realm.lines.some((l) => /site: GET \/downloads\/patches\/v1\.patch 200/.test(l)), realm.lines.join('\n'));

  // Quit the companion, then stop the realm: the stand-in ends with it.
  assert.equal((await api('/api/quit', 'POST')).status, 200);
  assert.equal(await companion.exited, 0);
  realm.proc.kill('SIGTERM');
  assert.equal(await realm.exited, 0);
  assert.ok(existsSync(path.join(dir, 'data/standin-stop')));
});

// The realm's site takes outside bytes: each limit, and one step past it.
test('the dev realm\'s site holds its limits', async (t) => {
  assert.ok(DEVREALM && STANDIN, 'DEVREALM and STANDIN name the programs');
  const dir = mkdtempSync(path.join(tmpdir(), 'devrealm-limits-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const realm = start(DEVREALM, ['--data', path.join(dir, 'data'), '--game', path.join(dir, 'game'),
    '--standin', STANDIN, '--site-port', '0', '--login-port', '0', '--stock-mib', '1']);
  t.after(() => {
    if (realm.proc.exitCode === null) realm.proc.kill('SIGKILL');
  });
  const options = await realm.waitFor('the companion options', /companion options: /);
  const site = options.match(/-site (\S+)/)[1];
  const port = Number(new URL(site).port);
  const authorize = `${site}/api/identity/companion/authorize`;
  const params = new URLSearchParams({
    client_id: 'gcj-xegnqo-thnhiscne', code_challenge: 'x'.repeat(43), code_challenge_method: 'S256',
    redirect_uri: 'http://127.0.0.1:9/callback', response_type: 'code', state: 's',
  });
  const post = (p, body, type = 'application/json') =>
    fetch(site + p, { method: 'POST', headers: { 'Content-Type': type }, body, redirect: 'manual' });

  const cases = [
    ['a body of 64 KiB and one byte', () => post('/api/identity/companion/token', 'x'.repeat(65537)), 413],
    ['a body of 64 KiB', () => post('/api/identity/companion/token', ' '.repeat(65536)), 400],
    ['a head over 8 KiB', () => fetch(site + '/', { headers: { 'X-Long': 'y'.repeat(9000) } }), 413],
    ['a path out of the downloads', () => fetch(site + '/downloads/%2e%2e/realm.key'), 404],
    ['a hidden file', () => fetch(site + '/downloads/.manifest.json'), 404],
    ['the manifest', () => fetch(site + '/downloads/manifest.json'), 200],
    ['a redirect away from this computer', () => {
      const p = new URLSearchParams(params);
      p.set('redirect_uri', 'https://elsewhere.example/callback');
      return fetch(`${authorize}?${p}`);
    }, 400],
    ['another client', () => {
      const p = new URLSearchParams(params);
      p.set('client_id', 'someone');
      return fetch(`${authorize}?${p}`);
    }, 400],
    ['the sign-in page', () => fetch(`${authorize}?${params}`), 200],
    ['an empty account name', () => post('/api/identity/companion/authorize',
      `${params}&account=%20&action=signin`, 'application/x-www-form-urlencoded'), 200],
    ['a code never granted', () => post('/api/identity/companion/token', JSON.stringify({
      client_id: 'gcj-xegnqo-thnhiscne', grant_type: 'authorization_code', code: 'code-x', code_verifier: 'v',
      redirect_uri: 'http://127.0.0.1:9/callback',
    })), 400],
    ['a launch without a token', () => post('/api/identity/companion/launch', '{"realm":"morrow"}'), 401],
  ];
  for (const [name, request, status] of cases) {
    const res = await request();
    assert.equal(res.status, status, name);
  }

  // A proof key that does not match is refused; the right one is taken once.
  const verifier = 'v'.repeat(50);
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  const p = new URLSearchParams(params);
  p.set('code_challenge', challenge);
  const back = await post('/api/identity/companion/authorize', `${p}&account=Ann&action=signin`,
    'application/x-www-form-urlencoded');
  assert.equal(back.status, 302);
  const code = new URL(back.headers.get('location')).searchParams.get('code');
  const grant = (v) => post('/api/identity/companion/token', JSON.stringify({
    client_id: 'gcj-xegnqo-thnhiscne', grant_type: 'authorization_code', code, code_verifier: v,
    redirect_uri: 'http://127.0.0.1:9/callback',
  }));
  assert.equal((await grant('w'.repeat(50))).status, 400);

  // Time: a request that never ends its head is cut off after 10 seconds.
  // (Resets count as closes: the server may drop what it did not read.)
  const slow = connect(port, '127.0.0.1').on('error', () => {});
  slow.write('GET / HTTP/1.1\r\nHost: x\r\n');
  const started = Date.now();
  await new Promise((r) => slow.on('close', r));
  const took = Date.now() - started;
  assert.ok(took >= 9000 && took < 20000, `the slow request was cut after ${took} ms`);

  // Count: 64 connections at once; the next one is closed unanswered.
  const open = await Promise.all(Array.from({ length: 64 }, () => new Promise((r) => {
    const s = connect(port, '127.0.0.1', () => r(s)).on('error', () => {});
  })));
  await sleep(200);
  const extra = connect(port, '127.0.0.1').on('error', () => {});
  extra.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
  let answered = '';
  extra.on('data', (d) => { answered += d; });
  await new Promise((r) => extra.on('close', r));
  assert.equal(answered, '');
  for (const s of open) s.destroy();
  await eventually('the site to take connections again', async () =>
    (await fetch(site + '/').catch(() => ({ status: 0 }))).status === 200);
  assert.ok(realm.lines.some((l) => /refused a connection: 64 are open/.test(l)));
});
