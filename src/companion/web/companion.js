// The launcher page: polls the companion's state once a second, shows it,
// and sends the player's actions to the page API. It keeps nothing of its
// own beyond the last state report.
'use strict';

(() => {
  const key = document.body.dataset.key || '';
  // The companion's own window defines this bridge before the page loads;
  // a plain browser has none.
  const inWindow = typeof window.companionWindow === 'function';

  const workingStates = ['checking', 'downloading', 'applying', 'verifying'];
  const lostText = 'The companion is not answering. Start it again from its shortcut.';

  let state = null; // the last state report
  let pending = false; // a Play or sign-in started here is under way
  let lost = false; // the last poll failed
  let stopped = false; // the companion was told to quit
  let polling = false; // a poll is in flight
  let launchError = ''; // the message of the last failed Play
  let browsing = false; // the window's folder picker is open
  let timer = 0;

  const $ = (id) => document.getElementById(id);

  function displayText(text) {
    return String(text || '').split('Oru: Morrow').join('Morrow');
  }

  // One request to the page API: GET without a body, else POST with the
  // body as JSON. A reply that is not a success throws its "message".
  async function api(path, body) {
    const init = {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Companion-Key': key, 'Content-Type': 'application/json' },
      cache: 'no-store',
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    let res;
    try {
      res = await fetch(path, init);
    } catch (err) {
      throw new Error(lostText);
    }
    let data = {};
    try {
      data = await res.json();
    } catch (err) {
      data = {};
    }
    if (data === null || typeof data !== 'object') data = {};
    if (!res.ok) {
      const message = typeof data.message === 'string' && data.message ? data.message : '';
      throw new Error(message || 'The companion could not do that.');
    }
    return data;
  }

  // The same message in the three notice places, so it shows wherever the
  // player is.
  function notice(text, error) {
    const shown = displayText(text);
    for (const id of ['notice', 'account-notice', 'settings-notice']) {
      const el = $(id);
      el.textContent = shown;
      el.hidden = !shown;
      el.classList.toggle('error', Boolean(error && shown));
    }
  }

  // A note with its style: '' (plain), 'good' or 'warn'.
  function note(id, text, style) {
    const el = $(id);
    el.textContent = text;
    el.classList.toggle('good', style === 'good');
    el.classList.toggle('warn', style === 'warn');
  }

  function setDisabled(ids, disabled) {
    for (const id of ids) $(id).disabled = disabled;
  }

  function realmName(realm) {
    return !realm || String(realm).toLowerCase() === 'morrow' ? 'Morrow' : String(realm);
  }

  // Play's label and the status line, the first matching row winning.
  function playAndStatus(report, content, working, linux, launch) {
    const status = report.status || '';
    if (report.playing) {
      if (report.closeAfterGame) return ['Running', 'Playing \u00b7 closes when the game exits'];
      return ['Running', status || 'Playing'];
    }
    if (pending || report.busy) {
      return ['Starting', status && status !== 'Ready' ? status : 'Starting the game...'];
    }
    if (working) return ['Updating', content.message || 'Updating Morrow content...'];
    if (!report.signedIn) return ['Sign in', 'Sign in with your Morrow account to play'];
    if (!report.clientFound) return ['Set up', 'Choose your game folder in Settings'];
    if (linux && launch.error) return ['Set up', launch.error];
    if (content.state === 'error') return ['Retry', content.message || 'Content update failed'];
    if (launchError) return ['Retry', launchError];
    if (status && status !== 'Ready') return ['Play', status];
    if (report.updates && report.updates.offline) {
      return ['Play', 'Ready \u00b7 using the last verified content update'];
    }
    return ['Play', 'Ready to play'];
  }

  function render(report) {
    if (!report) {
      // Nothing reported yet: only the connection's state can change.
      $('play').disabled = true;
      $('status').textContent = lost ? 'Connection to the companion lost' : 'Connecting to the companion...';
      return;
    }
    // 1
    state = report;
    const updates = report.updates || {};
    const content = updates.content || {};
    const companion = updates.companion || {};
    const launch = report.launch || {};
    const working = workingStates.includes(content.state);
    const busy = Boolean(report.busy || report.playing || pending);
    const linux = report.platform === 'linux';

    // 2
    $('signed-out').hidden = Boolean(report.signedIn);
    $('signed-in').hidden = !report.signedIn;
    $('account').textContent = report.account || '';
    $('account-button').textContent = report.signedIn ? 'Account' : 'Sign in';

    // 3: the poll never overwrites what the player is editing.
    if (!$('settings-dialog').open) {
      $('client-path').value = report.clientPath || '';
      $('launch-runner').value = launch.runner || '';
      $('launch-proton').value = launch.protonPath || '';
      $('launch-prefix').value = launch.winePrefix || '';
      $('launch-options').value = launch.launchOptions || '';
    }

    // 4
    if (report.clientNote) note('client-note', displayText(report.clientNote), 'warn');
    else if (report.clientFound) note('client-note', 'Game client found.', 'good');
    else note('client-note', 'Choose the game folder.', '');

    // 5
    $('launch-card').hidden = !linux;
    if (linux) {
      $('client-path').placeholder = '~/.local/share/Steam/steamapps/common/Orunreach';
      if (launch.error) note('launch-note', launch.error, 'warn');
      else if (launch.plan) note('launch-note', 'Starts with ' + launch.plan + '.', '');
      else note('launch-note', 'Choose the game folder first.', '');
    }

    // 6
    $('realm').textContent = realmName(report.realm);
    $('version').textContent = report.version || '';
    const site = $('site');
    if (/^https?:\/\//i.test(report.site || '')) site.href = report.site;
    else site.removeAttribute('href');

    // 7
    let contentText = content.message
      ? content.message
      : report.clientFound ? 'Not checked yet.' : 'Choose the game folder first.';
    if (updates.offline && content.state === 'ready') {
      contentText += ' Using the last verified update information while offline.';
    }
    const contentWarn = content.state === 'error' || content.state === 'removed';
    note('content-note', displayText(contentText),
      contentWarn ? 'warn' : content.state === 'ready' ? 'good' : '');

    // 8
    setDisabled(['content-check', 'content-remove'], working || busy || lost || !report.clientFound);
    setDisabled(['client-save', 'client-browse', 'launch-save', 'signout', 'signin'], busy || working || lost);
    // The browse button waits for the picker's answer.
    if (browsing) $('client-browse').disabled = true;
    $('quit').disabled = busy;
    $('quit-note').hidden = !busy;

    // 9
    if (companion.message) note('update-note', companion.message, companion.state === 'available' ? 'warn' : '');
    else note('update-note', 'Version ' + (report.version || '') + '.', '');
    const update = $('update');
    update.hidden = !report.updateAvailable;
    update.textContent = report.updateAvailable
      ? 'Companion ' + report.updateAvailable + ' available \u00b7 Download'
      : '';

    // 10
    $('progress-row').hidden = !working;
    const bar = $('content-progress');
    const total = Number(content.total) || 0;
    if (working && total > 0) {
      const done = Math.min(Math.max(Number(content.done) || 0, 0), total);
      bar.max = total;
      bar.value = done;
      $('progress-percent').textContent = Math.round((done / total) * 100) + '%';
    } else {
      bar.removeAttribute('value');
      $('progress-percent').textContent = '';
    }

    // 11 and 12
    const [label, status] = playAndStatus(report, content, working, linux, launch);
    const play = $('play');
    play.textContent = label;
    play.disabled = busy || working || lost;
    $('status').textContent = lost ? 'Connection to the companion lost' : displayText(status);

    // 13: shown once; a later render of the same report does not repeat it.
    if (report.flash) {
      notice(report.flash, /failed|cancelled/i.test(report.flash));
      report.flash = '';
    }
  }

  async function refresh() {
    if (polling || stopped) return;
    polling = true;
    try {
      const report = await api('/api/state');
      if (stopped) return;
      if (lost) {
        lost = false;
        notice('');
      }
      render(report);
    } catch (err) {
      if (stopped) return;
      lost = true;
      render(state);
      $('play').disabled = true;
      notice(lostText, true);
    } finally {
      polling = false;
    }
  }

  // Sends one action; success renders the reply and clears the notice.
  async function action(path, body) {
    try {
      const report = await api(path, body || {});
      notice('');
      render(report);
      return true;
    } catch (err) {
      if (path === '/api/play') launchError = err.message;
      notice(err.message, true);
      return false;
    }
  }

  function openDialog(id) {
    const dialog = $(id);
    if (dialog.open) return;
    for (const other of document.querySelectorAll('dialog[open]')) other.close();
    dialog.showModal();
  }

  async function signIn() {
    if (pending) return;
    pending = true;
    render(state);
    try {
      const reply = await api('/api/signin', {});
      if (reply.opened === false && typeof reply.url === 'string' && /^https?:\/\//i.test(reply.url)) {
        window.open(reply.url, '_blank');
      }
      notice('Finish signing in in the browser tab that opened.');
    } catch (err) {
      notice(err.message, true);
    } finally {
      pending = false;
      render(state);
    }
  }

  async function play() {
    if (!state || pending || lost) return;
    const content = (state.updates && state.updates.content) || {};
    const launch = state.launch || {};
    if (!state.signedIn) return signIn();
    if (!state.clientFound || (state.platform === 'linux' && launch.error)) {
      openDialog('settings-dialog');
      return;
    }
    if (content.state === 'error') {
      await action('/api/content/check');
      return;
    }
    launchError = '';
    pending = true;
    render(state);
    notice('');
    await action('/api/play');
    pending = false;
    render(state);
  }

  // The page after a quit: nothing left to drive.
  function showClosed() {
    const shell = document.createElement('main');
    shell.className = 'shell narrow';
    const logo = document.createElement('img');
    logo.className = 'logo';
    logo.src = '/static/logo.png';
    logo.alt = 'Morrow';
    const card = document.createElement('div');
    card.className = 'card';
    const heading = document.createElement('h1');
    heading.textContent = 'Morrow Companion';
    const text = document.createElement('p');
    text.textContent = 'The companion has closed.';
    card.append(heading, text);
    shell.append(logo, card);
    document.body.replaceChildren(shell);
  }

  async function quit() {
    if (!state || state.busy || state.playing || pending) return;
    try {
      await api('/api/quit', {});
    } catch (err) {
      notice(err.message, true);
      return;
    }
    stopped = true;
    clearInterval(timer);
    showClosed();
  }

  function wire() {
    $('account-button').addEventListener('click', () => openDialog('account-dialog'));
    $('settings').addEventListener('click', () => openDialog('settings-dialog'));
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey && e.key === ',' && !stopped) {
        e.preventDefault();
        openDialog('settings-dialog');
      }
    });
    for (const button of document.querySelectorAll('[data-close]')) {
      button.addEventListener('click', () => $(button.dataset.close).close());
    }
    // Closing refills the fields from the companion.
    $('settings-dialog').addEventListener('close', () => render(state));

    $('signin').addEventListener('click', signIn);
    $('signout').addEventListener('click', () => action('/api/signout'));
    $('play').addEventListener('click', play);

    $('client-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      if (await action('/api/client', { path: $('client-path').value })) notice('Game folder saved.');
    });
    $('launch-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      const ok = await action('/api/launch', {
        runner: $('launch-runner').value,
        protonPath: $('launch-proton').value,
        winePrefix: $('launch-prefix').value,
        launchOptions: $('launch-options').value,
      });
      if (ok) notice('Launch settings saved.');
    });

    $('content-check').addEventListener('click', () => action('/api/content/check'));
    $('content-remove').addEventListener('click', () => {
      const question =
        'Remove Morrow content from the game folder? It will be restored the next time you press Play.';
      if (window.confirm(question)) action('/api/content/remove');
    });
    $('update').addEventListener('click', () => {
      if (state && /^https?:\/\//i.test(state.downloadPage || '')) {
        window.open(state.downloadPage, '_blank', 'noopener');
      }
      notice('Download the new installer, close the companion, and run the installer. ' +
        'Your sign-in and settings are kept.');
    });
    $('quit').addEventListener('click', quit);

    if (inWindow) wireWindow();
  }

  // The companion's own window: its title bar, its buttons and the folder
  // picker.
  function wireWindow() {
    $('window-controls').hidden = false;
    $('client-browse').hidden = false;
    $('minimize').addEventListener('click', () => window.companionWindow('minimize'));
    $('close').addEventListener('click', () => window.companionWindow('close'));
    $('titlebar').addEventListener('mousedown', (e) => {
      if (e.button === 0 && !e.target.closest('button')) window.companionWindow('drag');
    });
    $('client-browse').addEventListener('click', () => {
      browsing = true;
      $('client-browse').disabled = true;
      window.companionWindow('browse');
    });
    window.addEventListener('companion-folder', async (e) => {
      const detail = e.detail || {};
      browsing = false;
      if (detail.error) {
        notice(detail.error, true);
      } else if (detail.path) {
        $('client-path').value = detail.path;
        if (await action('/api/client', { path: detail.path })) notice('Game folder saved.');
      }
      render(state);
    });
  }

  wire();
  refresh();
  timer = setInterval(refresh, 1000);
})();
