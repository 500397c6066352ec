// The launcher page in headless Chromium against a real companion page
// server (page_test_server: the real UI over the fake account site and the
// stand-in client). Each test starts its own companion and drives it into
// the states it checks through the server's command lines.
//
//   PAGE_TEST_SERVER  the page_test_server executable (required)
//   CHROMIUM          the browser (default /usr/bin/chromium)
//   SCREENSHOT_DIR    where to save screenshots of the main states
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createServer } from 'node:http';
import { readFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const SERVER = process.env.PAGE_TEST_SERVER;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.SCREENSHOT_DIR || '';
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const WAIT = 15000;

assert.ok(SERVER, 'PAGE_TEST_SERVER names the page test server');

// ---- The companion under test ----------------------------------------------

class Companion {
  static async start() {
    const c = new Companion();
    c.proc = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    c.lines = createInterface({ input: c.proc.stdout });
    c.waiting = [];
    c.lines.on('line', (line) => {
      const next = c.waiting.shift();
      if (next) next(line);
    });
    c.exited = new Promise((resolve) => c.proc.on('exit', resolve));
    const first = await c.nextLine();
    assert.match(first, /^page http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]{48}$/);
    c.url = first.slice('page '.length);
    const u = new URL(c.url);
    c.origin = u.origin;
    c.key = u.searchParams.get('k');
    return c;
  }

  nextLine() {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the page test server did not answer')), 60000);
      this.waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  }

  // One command; it must answer "ok".
  async do(command) {
    this.proc.stdin.write(command + '\n');
    const reply = await this.nextLine();
    assert.equal(reply, 'ok', `${command}: ${reply}`);
  }

  // The API as the page calls it, from outside the browser.
  async api(path, body) {
    const res = await fetch(this.origin + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Companion-Key': this.key, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json().catch(() => ({})) };
  }

  async stop() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 30000);
    await this.exited;
    clearTimeout(timer);
  }
}

// ---- The browser -------------------------------------------------------------

let browser;

before(async () => {
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  // A fresh profile for every launch (playwright makes a temporary one).
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
});

// A companion and a page on it, both ended when the test ends.
async function open(t, { viewport = { width: 752, height: 430 }, init } = {}) {
  const c = await Companion.start();
  const context = await browser.newContext({ viewport });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  t.after(async () => {
    await context.close();
    await c.stop();
    assert.deepEqual(errors.map(String), [], 'script errors on the page');
  });
  return { c, page, context };
}

async function load(page, c) {
  await page.goto(c.url);
  await page.waitForFunction(() => document.getElementById('realm').textContent !== 'Connecting',
    null, { timeout: WAIT });
}

const text = (page, id) => page.$eval('#' + id, (e) => e.textContent);
const hidden = (page, id) => page.$eval('#' + id, (e) => e.hidden || e.closest('[hidden]') !== null);
const disabled = (page, id) => page.$eval('#' + id, (e) => e.disabled);
const hasClass = (page, id, cls) => page.$eval('#' + id, (e, c) => e.classList.contains(c), cls);

// Waits until Play's label and the status line read as given.
async function shows(page, label, status) {
  try {
    await page.waitForFunction(([l, s]) =>
      document.getElementById('play').textContent === l &&
      (s === undefined || document.getElementById('status').textContent === s),
    [label, status], { timeout: WAIT });
  } catch (e) {
    const now = [await text(page, 'play'), await text(page, 'status')];
    assert.fail(`expected ${JSON.stringify([label, status])}, page shows ${JSON.stringify(now)}`);
  }
}

async function noticeIs(page, id, message) {
  await page.waitForFunction(([i, m]) => document.getElementById(i).textContent === m, [id, message],
    { timeout: WAIT });
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// axe-core's serious and critical findings on the page as it is now.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ content: AXE });
  }
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// The requests the page sends to a path, from now on.
function watchRequests(page, pathname) {
  const seen = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === pathname) seen.push(r);
  });
  return seen;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- Tests ----------------------------------------------------------------------

test('connecting until the first report, with one poll in flight', async (t) => {
  const { c, page } = await open(t);
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  await page.route('**/api/state', async (route) => {
    if (first) {
      first = false;
      await held;
    }
    await route.continue();
  });
  const polls = watchRequests(page, '/api/state');
  await page.goto(c.url);
  assert.equal(await text(page, 'realm'), 'Connecting');
  assert.equal(await text(page, 'status'), 'Connecting to the companion...');
  assert.equal(await disabled(page, 'play'), true);
  await shot(page, 'connecting');
  // The first poll hangs: no second one is sent meanwhile.
  await sleep(2500);
  assert.equal(polls.length, 1);
  release();
  await shows(page, 'Sign in', 'Sign in with your Morrow account to play');
  assert.equal(await text(page, 'realm'), 'Morrow');
  assert.equal(await text(page, 'version'), (await c.api('/api/state')).body.version);
  const site = (await c.api('/api/state')).body.site;
  assert.equal(await page.$eval('#site', (a) => a.getAttribute('href')), site);
});

test('signed out, Play reads "Sign in" and signs in through the browser', async (t) => {
  const { c, page, context } = await open(t);
  await load(page, c);
  await shows(page, 'Sign in', 'Sign in with your Morrow account to play');
  assert.equal(await text(page, 'account-button'), 'Sign in');
  await shot(page, 'signed-out');

  const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#play')]);
  await tab.waitForURL(/\/callback\?/, { timeout: WAIT });
  await tab.waitForSelector('text=You are signed in. You can close this tab and return to the companion.');
  await shot(tab, 'callback');
  assert.deepEqual(await axeFindings(tab), []);

  const flash = 'You are signed in. You can close this tab and return to the companion.';
  await noticeIs(page, 'notice', flash);
  assert.equal(await hasClass(page, 'notice', 'error'), false);
  assert.equal(await text(page, 'settings-notice'), flash);
  assert.equal(await text(page, 'account-notice'), flash);
  await shows(page, 'Play', 'Ready to play');
  assert.equal(await text(page, 'account-button'), 'Account');
  // The tab that the page opened closes itself.
  await tab.waitForEvent('close', { timeout: 10000 });
  await shot(page, 'ready');
});

test('the status table, row by row', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  await shows(page, 'Sign in', 'Sign in with your Morrow account to play');

  await c.do('signin');
  await c.do('client missing');
  await shows(page, 'Set up', 'Choose your game folder in Settings');
  await page.click('#play');
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open), true);
  assert.equal(await text(page, 'client-note'), 'no ORUClient-Win64-Shipping.exe found under ' +
    (await c.api('/api/state')).body.clientPath);
  await page.keyboard.press('Escape');

  await c.do('client found');
  await shows(page, 'Play', 'Ready to play');

  await c.do('progress checking 0 0 Checking the Oru: Morrow content\u2026');
  await shows(page, 'Updating', 'Checking the Morrow content\u2026');
  assert.equal(await disabled(page, 'play'), true);

  await c.do('progress error 0 0 the Oru: Morrow update information could not be read: x');
  await shows(page, 'Retry', 'the Morrow update information could not be read: x');
  await c.do('progress error 0 0');
  await shows(page, 'Retry', 'Content update failed');

  await c.do('progress ready 0 0 Oru: Morrow content 7 is installed.');
  await c.do('status Sign-in failed: the site said no');
  await shows(page, 'Play', 'Sign-in failed: the site said no');
  await c.do('status Ready');
  await shows(page, 'Play', 'Ready to play');

  await c.do('offline');
  await shows(page, 'Play', 'Ready \u00b7 using the last verified content update');
  assert.equal(await text(page, 'content-note'),
    'Morrow content 7 is installed. Using the last verified update information while offline.');
  await c.do('manifest ok');

  // A Play that fails: "Retry" with its message until the next Play.
  await c.do('client noexec');
  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Retry',
    null, { timeout: 30000 });
  const failure = await text(page, 'status');
  assert.match(failure, /^the client would not start: /);
  assert.equal(await text(page, 'notice'), failure);
  assert.equal(await hasClass(page, 'notice', 'error'), true);

  // Starting: Play waits in its prepare step.
  await c.do('client found');
  await c.do('hold');
  await c.do('prepare wait');
  await page.click('#play');
  await shows(page, 'Starting', 'Preparing the Morrow content\u2026');
  assert.equal(await disabled(page, 'play'), true);
  await shot(page, 'starting');
  await c.do('prepare go');

  await shows(page, 'Running', 'Playing');
  assert.equal(await disabled(page, 'quit'), true);
  assert.equal(await hidden(page, 'quit-note'), false);
  await c.do('closing on');
  await shows(page, 'Running', 'Playing \u00b7 closes when the game exits');
  await shot(page, 'playing');
  await c.do('closing off');

  await c.do('release');
  await shows(page, 'Play', 'Ready to play');
  assert.equal(await disabled(page, 'quit'), false);
  assert.equal(await hidden(page, 'quit-note'), true);
});

test('the settings dialog keeps edits across polls and refills on close', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  const stored = (await c.api('/api/state')).body.clientPath;

  // Ctrl+"," opens it, once however often it is pressed.
  await page.keyboard.press('Control+Comma');
  await page.keyboard.press('Control+Comma');
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open && d.matches(':modal')), true);
  assert.equal(await page.$eval('#client-path', (e) => e.value), stored);
  assert.equal(await hidden(page, 'launch-card'), false);
  assert.equal(await page.$eval('#client-path', (e) => e.placeholder),
    '~/.local/share/Steam/steamapps/common/Orunreach');
  assert.equal(await text(page, 'launch-note'), 'Starts with the client directly.');
  await shot(page, 'settings');

  await page.fill('#client-path', 'typed by the player');
  await page.fill('#launch-options', 'gamemoderun %command%');
  await page.selectOption('#launch-runner', 'wine');
  await sleep(2500);  // two polls at least
  assert.equal(await page.$eval('#client-path', (e) => e.value), 'typed by the player');
  assert.equal(await page.$eval('#launch-options', (e) => e.value), 'gamemoderun %command%');
  assert.equal(await page.$eval('#launch-runner', (e) => e.value), 'wine');

  await page.click('[data-close="settings-dialog"]');
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open), false);
  assert.equal(await page.$eval('#client-path', (e) => e.value), stored);
  assert.equal(await page.$eval('#launch-options', (e) => e.value), '');
  assert.equal(await page.$eval('#launch-runner', (e) => e.value), '');

  // Saving: a folder that is no game, then the right one, then launch settings.
  await page.click('#settings');
  await page.fill('#client-path', '/nowhere/at/all');
  await page.click('#client-save');
  await noticeIs(page, 'settings-notice', 'no ORUClient-Win64-Shipping.exe found under /nowhere/at/all');
  assert.equal(await hasClass(page, 'settings-notice', 'error'), true);
  await page.fill('#client-path', ' "' + stored + '" ');
  await page.press('#client-path', 'Enter');
  await noticeIs(page, 'settings-notice', 'Game folder saved.');
  assert.equal(await hasClass(page, 'settings-notice', 'error'), false);
  assert.equal((await c.api('/api/state')).body.clientPath, stored);

  await page.fill('#launch-options', 'gamemoderun "%command%');
  await page.click('#launch-save');
  await noticeIs(page, 'settings-notice', 'the launch options have an unclosed quote or a trailing backslash');
  await page.selectOption('#launch-runner', 'proton');
  await page.fill('#launch-options', 'gamemoderun %command%');
  await page.click('#launch-save');
  await noticeIs(page, 'settings-notice', 'Launch settings saved.');
  assert.equal((await c.api('/api/state')).body.launch.runner, 'proton');

  // The account dialog replaces it; Ctrl+"," brings it back.
  await page.keyboard.press('Escape');
  await page.click('#account-button');
  assert.equal(await page.$eval('#account-dialog', (d) => d.open), true);
  await shot(page, 'account');
  await page.keyboard.press('Control+Comma');
  assert.equal(await page.$eval('#account-dialog', (d) => d.open), false);
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open), true);
});

test('the launch card shows how Play starts the game, or why it cannot', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  await c.do('signin');
  await shows(page, 'Play', 'Ready to play');
  await page.click('#settings');
  assert.equal(await text(page, 'launch-note'), 'Starts with the client directly.');
  assert.equal(await hasClass(page, 'launch-note', 'warn'), false);

  // umu-launcher chosen, and no umu-run on this machine: the card, Play's
  // label and the status line all say so, and Play opens the settings.
  const missing = 'umu-run was not found on PATH; install umu-launcher or choose another way ' +
    'to start the game in Settings';
  await page.selectOption('#launch-runner', 'umu');
  await page.click('#launch-save');
  await noticeIs(page, 'settings-notice', 'Launch settings saved.');
  await noticeIs(page, 'launch-note', missing);
  assert.equal(await hasClass(page, 'launch-note', 'warn'), true);
  await shot(page, 'launch-error');
  await page.keyboard.press('Escape');
  await shows(page, 'Set up', missing);
  const plays = watchRequests(page, '/api/play');
  await page.click('#play');
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open), true);
  assert.equal(plays.length, 0);

  // Back to automatic: the stand-in is a native program, run directly.
  await page.selectOption('#launch-runner', '');
  await page.click('#launch-save');
  await noticeIs(page, 'launch-note', 'Starts with the client directly.');
  assert.equal(await hasClass(page, 'launch-note', 'warn'), false);
  await page.keyboard.press('Escape');
  await shows(page, 'Play', 'Ready to play');
});

test('a failed or cancelled sign-in flashes in error style, once', async (t) => {
  const { c, page, context } = await open(t);
  await load(page, c);
  const other = await context.newPage();
  await other.goto(c.origin + '/callback?error=access_denied');
  await noticeIs(page, 'notice', 'Sign-in was cancelled: access_denied');
  assert.equal(await hasClass(page, 'notice', 'error'), true);
  assert.equal(await hasClass(page, 'account-notice', 'error'), true);

  await other.goto(c.origin + '/callback?code=abc&state=unknown');
  await noticeIs(page, 'notice',
    'Sign-in failed: this sign-in was not started by this companion; start it again');
  assert.equal(await hasClass(page, 'notice', 'error'), true);
  await shot(page, 'flash-failed');
  // Handed out once: the next report has none.
  assert.equal((await c.api('/api/state')).body.flash, '');
});

test('progress: determinate with a total, indeterminate without', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  assert.equal(await hidden(page, 'progress-row'), true);

  await c.do('progress downloading 50 200 Downloading the Oru: Morrow update\u2026');
  await page.waitForFunction(() => !document.getElementById('progress-row').hidden, null, { timeout: WAIT });
  assert.deepEqual(await page.$eval('#content-progress', (b) => [b.max, b.value, b.matches(':indeterminate')]),
    [200, 50, false]);
  assert.equal(await text(page, 'progress-percent'), '25%');
  assert.equal(await text(page, 'status'), 'Downloading the Morrow update\u2026');
  assert.equal(await disabled(page, 'content-check'), true);
  await shot(page, 'updating');

  await c.do('progress applying 900 200 Building');
  await page.waitForFunction(() => document.getElementById('progress-percent').textContent === '100%',
    null, { timeout: WAIT });
  assert.equal(await page.$eval('#content-progress', (b) => b.value), 200);

  await c.do('progress downloading 0 0 Downloading');
  await page.waitForFunction(() => document.getElementById('content-progress').matches(':indeterminate'),
    null, { timeout: WAIT });
  assert.equal(await text(page, 'progress-percent'), '');
  assert.notEqual(await page.$eval('#content-progress', (b) => getComputedStyle(b).animationName), 'none');
  await shot(page, 'updating-indeterminate');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await page.$eval('#content-progress', (b) => getComputedStyle(b).animationName), 'none');

  await c.do('progress ready 0 0 Oru: Morrow content 7 is installed.');
  await page.waitForFunction(() => document.getElementById('progress-row').hidden, null, { timeout: WAIT });
  assert.equal(await hasClass(page, 'content-note', 'good'), true);
});

test('the update button shows only with an update', async (t) => {
  const { c, page, context } = await open(t);
  await load(page, c);
  await page.click('#settings');
  await page.click('#content-check');
  await page.waitForFunction(() => document.getElementById('update-note').textContent ===
    'Morrow Companion 2.0.1 is up to date.', null, { timeout: WAIT });
  assert.equal(await hidden(page, 'update'), true);

  await c.do('publish 2.1.0');
  await page.click('#content-check');
  await page.waitForFunction(() => !document.getElementById('update').hidden, null, { timeout: WAIT });
  assert.equal(await text(page, 'update'), 'Companion 2.1.0 available \u00b7 Download');
  assert.equal(await text(page, 'update-note'), 'Morrow Companion 2.1.0 is available (you have 2.0.1).');
  assert.equal(await hasClass(page, 'update-note', 'warn'), true);
  await page.keyboard.press('Escape');
  await shot(page, 'update');

  const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#update')]);
  await tab.waitForLoadState();
  assert.equal(tab.url(), (await c.api('/api/state')).body.downloadPage);
  await noticeIs(page, 'notice', 'Download the new installer, close the companion, and run the ' +
    'installer. Your sign-in and settings are kept.');
});

test('content removal asks first', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  await page.click('#settings');
  await page.click('#content-check');
  await page.waitForFunction(() => /is installed/.test(document.getElementById('content-note').textContent),
    null, { timeout: 30000 });

  const removals = watchRequests(page, '/api/content/remove');
  const questions = [];
  page.once('dialog', (d) => { questions.push(d.message()); d.dismiss(); });
  await page.click('#content-remove');
  assert.deepEqual(questions, ['Remove Morrow content from the game folder? It will be restored the next time you press Play.']);
  await sleep(300);
  assert.equal(removals.length, 0);

  page.once('dialog', (d) => d.accept());
  await page.click('#content-remove');
  await page.waitForFunction(() => /was removed/.test(document.getElementById('content-note').textContent),
    null, { timeout: WAIT });
  assert.equal(await hasClass(page, 'content-note', 'warn'), true);
  assert.equal(removals.length, 1);
});

test('quit is refused while the game runs', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  await c.do('signin');
  await c.do('hold');
  await c.do('progress ready 0 0 ready');
  await shows(page, 'Play', 'Ready to play');
  await page.click('#play');
  await shows(page, 'Running', 'Playing');
  await page.click('#settings');
  assert.equal(await disabled(page, 'quit'), true);
  assert.equal(await text(page, 'quit-note'),
    'The companion keeps your game connected. Close the window to minimize it while playing.');
  const quits = watchRequests(page, '/api/quit');
  await page.evaluate(() => {
    const quit = document.getElementById('quit');
    quit.click();
    quit.disabled = false;
    quit.click();
  });
  await sleep(1500);
  assert.equal(quits.length, 0);
  assert.equal((await c.api('/api/state')).body.playing, true);
  await c.do('release');
});

test('quit replaces the page and stops the polls', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  await page.click('#settings');
  await page.click('#quit');
  await page.waitForSelector('main.shell.narrow >> text=The companion has closed.', { timeout: WAIT });
  await shot(page, 'closed');
  assert.deepEqual(await axeFindings(page), []);
  const polls = watchRequests(page, '/api/state');
  await sleep(2500);
  assert.equal(polls.length, 0);
  await assert.rejects(c.api('/api/state'));
});

test('the lost state when the companion goes away, and back', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  await shows(page, 'Sign in');
  // Routed away: the companion stops answering.
  await page.route('**/api/state', (route) => route.abort());
  await page.waitForFunction(() => document.getElementById('status').textContent ===
    'Connection to the companion lost', null, { timeout: WAIT });
  assert.equal(await text(page, 'notice'), 'The companion is not answering. Start it again from its shortcut.');
  assert.equal(await hasClass(page, 'notice', 'error'), true);
  assert.equal(await disabled(page, 'play'), true);
  assert.equal(await disabled(page, 'signin'), true);
  await shot(page, 'lost');
  // The next good poll clears it.
  await page.unroute('**/api/state');
  await shows(page, 'Sign in', 'Sign in with your Morrow account to play');
  assert.equal(await hidden(page, 'notice'), true);

  // And for good when the companion has really gone.
  assert.deepEqual((await c.api('/api/quit', {})).body, { ok: true });
  await page.waitForFunction(() => document.getElementById('status').textContent ===
    'Connection to the companion lost', null, { timeout: WAIT });
});

test('"Oru: Morrow" is shown as "Morrow"', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  // The stand-in is not the expected client build; the note names the realm.
  assert.equal(await text(page, 'client-note'),
    'This is not the client build Morrow expects (ORU-CL-438018); it may not connect.');
  assert.equal(await hasClass(page, 'client-note', 'warn'), true);
  await c.do('status Updating Oru: Morrow: Oru: Morrow');
  await c.do('signin');
  await shows(page, 'Play', 'Updating Morrow: Morrow');
});

test('browse and window controls only in the companion window', async (t) => {
  {
    const { c, page } = await open(t);
    await load(page, c);
    assert.equal(await hidden(page, 'window-controls'), true);
    assert.equal(await hidden(page, 'client-browse'), true);
  }
  const { c, page } = await open(t, {
    init: () => {
      window.bridgeCalls = [];
      window.companionWindow = (action) => window.bridgeCalls.push(action);
    },
  });
  await load(page, c);
  assert.equal(await hidden(page, 'window-controls'), false);
  await shot(page, 'window');
  await page.click('#minimize');
  await page.click('#close');
  await page.mouse.move(300, 18);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('#settings');
  assert.equal(await hidden(page, 'client-browse'), false);
  await page.click('#client-browse');
  assert.equal(await disabled(page, 'client-browse'), true);
  await sleep(1500);  // polls do not enable it before the picker answers
  assert.equal(await disabled(page, 'client-browse'), true);
  assert.deepEqual(await page.evaluate(() => window.bridgeCalls), ['minimize', 'close', 'drag', 'browse']);

  const folder = (await c.api('/api/state')).body.clientPath;
  await page.evaluate((p) => window.dispatchEvent(new CustomEvent('companion-folder', { detail: { path: p } })), folder);
  await noticeIs(page, 'settings-notice', 'Game folder saved.');
  assert.equal(await disabled(page, 'client-browse'), false);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('companion-folder',
    { detail: { path: '', error: 'the folder picker failed (Windows error 0x80004005)' } })));
  await noticeIs(page, 'settings-notice', 'the folder picker failed (Windows error 0x80004005)');
  assert.equal(await hasClass(page, 'settings-notice', 'error'), true);
});

test('axe-core finds nothing serious or critical', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  assert.deepEqual(await axeFindings(page), [], 'main page');
  await page.click('#settings');
  assert.deepEqual(await axeFindings(page), [], 'settings dialog');
  await page.keyboard.press('Escape');
  await page.click('#account-button');
  assert.deepEqual(await axeFindings(page), [], 'account dialog');
  await page.keyboard.press('Escape');
  await c.do('signin');
  await c.do('progress downloading 5 10 Downloading');
  await page.waitForFunction(() => !document.getElementById('progress-row').hidden, null, { timeout: WAIT });
  assert.deepEqual(await axeFindings(page), [], 'signed in, updating');
  await page.setViewportSize({ width: 480, height: 400 });
  assert.deepEqual(await axeFindings(page), [], 'narrow window');
});

test('usable by keyboard alone', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
  const order = [];
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    order.push(await focused());
  }
  // Title bar, hero and status hold nothing to focus: the buttons come first.
  assert.deepEqual(order.slice(0, 4), ['account-button', 'play', 'settings', 'site']);
  // Open the settings from the keyboard, move through it, close it.
  await page.focus('#settings');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open), true);
  const inside = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    inside.push(await page.evaluate(() => {
      const e = document.activeElement;
      return document.getElementById('settings-dialog').contains(e) ? 'dialog' : e?.id || e?.tagName;
    }));
  }
  // The modal dialog keeps the page behind it out of reach (focus may pass
  // to the browser's own controls and back, as with any modal dialog).
  assert.deepEqual(inside.filter((where) => where !== 'dialog' && where !== 'BODY'), [], inside.join(' '));
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#settings-dialog', (d) => d.open), false);
  assert.equal(await focused(), 'settings');
  // Sign in from the keyboard: the account dialog, then its button.
  await page.focus('#account-button');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#account-dialog', (d) => d.open), true);
  const focusVisible = await page.evaluate(() => {
    const b = document.getElementById('signin');
    b.focus();
    const s = getComputedStyle(b);
    return [s.outlineStyle, s.outlineWidth, s.outlineColor];
  });
  assert.deepEqual(focusVisible, ['solid', '2px', 'rgb(225, 179, 94)']);
});

test('the look: rows, sizes and the narrow layout', async (t) => {
  const { c, page } = await open(t);
  await load(page, c);
  const rows = await page.$eval('#shell', (s) => getComputedStyle(s).gridTemplateRows.split(' '));
  assert.equal(rows.length, 5);
  assert.deepEqual([rows[0], rows[3], rows[4]], ['36px', '54px', '24px']);
  assert.equal(await page.$eval('body', (b) => getComputedStyle(b).backgroundColor), 'rgb(7, 9, 11)');
  const columns = await page.$eval('.actions', (a) => getComputedStyle(a).gridTemplateColumns.split(' '));
  assert.equal(columns.length, 3);
  assert.deepEqual([columns[0], columns[2]], ['160px', '160px']);
  assert.ok(await page.$eval('.hero .logo', (l) => l.getBoundingClientRect().height <= 195));

  await page.setViewportSize({ width: 480, height: 400 });
  const narrow = await page.$eval('.actions', (a) => getComputedStyle(a).gridTemplateColumns.split(' '));
  assert.ok(parseFloat(narrow[0]) < 160, 'the button row tightens below 540 pixels');
  await shot(page, 'narrow');

  await page.setViewportSize({ width: 600, height: 300 });
  assert.ok(await page.evaluate(() => document.scrollingElement.scrollHeight > 300), 'scrolls below 340 pixels');
});

test('a page from another origin can neither read nor drive the companion', async (t) => {
  const { c, page, context } = await open(t);
  await load(page, c);
  // Another local web server, as any program on the machine could run.
  const evil = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>');
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  t.after(() => evil.close());
  const elsewhere = await context.newPage();
  await elsewhere.goto(`http://127.0.0.1:${evil.address().port}/`);

  const outcomes = await elsewhere.evaluate(async ({ origin, key }) => {
    const attempt = async (path, init) => {
      try {
        const res = await fetch(origin + path, init);
        return `${res.type} ${res.status} ${await res.text()}`;
      } catch (e) {
        return 'refused';
      }
    };
    const keyed = { 'X-Companion-Key': key, 'Content-Type': 'application/json' };
    return {
      state: await attempt('/api/state', { headers: keyed }),
      stateNoKey: await attempt('/api/state', {}),
      play: await attempt('/api/play', { method: 'POST', headers: keyed, body: '{}' }),
      client: await attempt('/api/client', { method: 'POST', headers: keyed, body: '{"path":"/tmp"}' }),
      quit: await attempt('/api/quit', { method: 'POST', headers: keyed, body: '{}' }),
      quitSimple: await attempt('/api/quit', { method: 'POST', mode: 'no-cors', body: '{}' }),
      page: await attempt('/?k=' + key, {}),
    };
  }, { origin: c.origin, key: c.key });
  assert.deepEqual(outcomes, {
    state: 'refused',
    stateNoKey: 'refused',
    play: 'refused',
    client: 'refused',
    quit: 'refused',
    quitSimple: 'opaque 0 ',
    page: 'refused',
  });
  // The companion is untouched and still serving.
  const s = await c.api('/api/state');
  assert.equal(s.status, 200);
  assert.equal(s.body.clientPath.startsWith('/tmp') && s.body.clientPath !== '/tmp', true);
  await sleep(500);
  assert.equal((await c.api('/api/state')).status, 200);
});
