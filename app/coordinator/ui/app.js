// app.js: Kelvo's page. It talks to the application over two channels only:
// commands posted to the "kelvo" message handler (each answered with JSON
// text, {"__error": {code, message}} on failure) and the hooks the
// application calls: __kelvoEvent (batches of page events), __kelvoChrome
// (window geometry) and __kelvoBeforeClose (save before closing).
// With the address fragment #smoke it runs its own scenario against the
// application and sets the document title to PASS or FAIL.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const LINE_NAMES = 'ABCDEFGH';

  const state = {
    conv: null,          // the open conversation's id
    run: null,           // the chat run in progress (or the last one shown)
    running: false,
    lines: new Map(),    // line id -> {col, body, status, note, badge}
    parts: new Map(),    // part number -> text of a long answer
    receipts: new Map(), // run -> receipt text
    engine: 'starting',
    history: [],         // every page event, for the smoke scenario's waits
    waiters: [],
  };

  // ---- the bridge -----------------------------------------------------------------

  function call(type, args) {
    const message = args === undefined ? { type } : { type, args };
    return window.webkit.messageHandlers.kelvo.postMessage(JSON.stringify(message)).then((text) => {
      const value = JSON.parse(text);
      if (value && typeof value === 'object' && !Array.isArray(value) && value.__error) {
        const error = new Error(value.__error.message || value.__error.code);
        error.code = value.__error.code;
        throw error;
      }
      return value;
    });
  }

  function reportError(where, error) {
    const text = (error && error.message) || String(error);
    toast(text);
    call('ui.error', { name: where, at: text }).catch(() => {});
  }

  window.__kelvoEvent = function (batch) {
    if (!Array.isArray(batch)) return;
    for (const event of batch) {
      try {
        handleEvent(event);
      } catch (error) {
        reportError('event ' + (event && event.kind), error);
      }
    }
  };

  window.__kelvoChrome = function (geometry) {
    document.body.classList.toggle('fullscreen', !!(geometry && geometry.fullscreen));
  };

  // Nothing is kept unsaved here: every change goes to the application as
  // it is made, so the flush is answered at once.
  window.__kelvoBeforeClose = function () {
    call('ui.flushed').catch(() => {});
  };

  // ---- small helpers --------------------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  let toastTimer = 0;
  function toast(text) {
    const box = $('toast');
    box.textContent = text;
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { box.hidden = true; }, 5000);
  }

  function percent(p) {
    return typeof p === 'number' ? Math.round(p * 100) + '%' : '';
  }

  function lineName(id) {
    return typeof id === 'number' && id >= 1 && id <= LINE_NAMES.length
      ? 'Line ' + LINE_NAMES[id - 1] : 'Line ' + id;
  }

  // ---- conversations and messages -------------------------------------------------

  async function refreshConversations() {
    const rows = await call('conv.list', { q: $('search').value });
    const list = $('conversations');
    list.replaceChildren();
    for (const row of rows) {
      const item = el('li', row.id === state.conv ? 'conv active' : 'conv', row.title || 'New chat');
      if (row.running) item.classList.add('running');
      item.addEventListener('click', () => openConversation(row.id).catch((e) => reportError('open', e)));
      list.append(item);
    }
  }

  async function openConversation(id) {
    state.conv = id;
    const got = await call('conv.get', { id });
    renderMessages(got.messages || []);
    await refreshConversations();
  }

  function renderMessages(messages) {
    const box = $('messages');
    box.replaceChildren();
    if (!messages.length) {
      box.append(el('p', 'empty', 'Ask a question. Kelvo thinks it through on this computer.'));
    }
    for (const m of messages) box.append(messageNode(m));
    box.scrollTop = box.scrollHeight;
  }

  function messageNode(m) {
    const node = el('div', 'message ' + (m.role === 'user' ? 'user' : 'assistant'));
    node.dataset.id = m.id || '';
    node.append(el('div', 'content', m.content || (m.status === 'running' ? '…' : '')));
    if (m.role !== 'user') {
      if (m.status === 'error' && m.error) {
        let error = m.error;
        if (typeof error === 'string') { try { error = JSON.parse(error); } catch (_) { error = { message: error }; } }
        node.append(el('div', 'receipt error', (error && error.message) || 'Something went wrong.'));
      } else if (m.status === 'stopped') {
        node.append(el('div', 'receipt', 'Stopped'));
      }
      const receipt = m.run && state.receipts.get(m.run);
      if (receipt) node.append(el('div', 'receipt', receipt));
    }
    return node;
  }

  function updateMessage(row) {
    if (!row || row.conv_id !== state.conv) return;
    const box = $('messages');
    const old = box.querySelector('.message[data-id="' + CSS.escape(row.id || '') + '"]');
    const node = messageNode(row);
    if (old) old.replaceWith(node); else box.append(node);
    box.scrollTop = box.scrollHeight;
  }

  async function newChat() {
    const row = await call('conv.create');
    state.conv = row.id;
    renderMessages([]);
    await refreshConversations();
    $('question').focus();
  }

  // ---- asking and the deliberation as it happens ----------------------------------

  async function ask(text, effort) {
    if (!text.trim() || state.running) return null;
    if (!state.conv) await newChat();
    const sent = await call('chat.send', { conv: state.conv, text, effort });
    state.run = sent.run;
    setRunning(true);
    resetThinking();
    const got = await call('conv.get', { id: state.conv });
    renderMessages(got.messages || []);
    refreshConversations().catch(() => {});
    return sent;
  }

  function setRunning(on) {
    state.running = on;
    $('stop').disabled = !on;
    $('answer-now').disabled = !on;
    $('send').disabled = on;
  }

  function resetThinking() {
    state.lines.clear();
    state.parts.clear();
    $('thinking').hidden = false;
    $('thinking').classList.remove('done');
    $('thinking-stage').textContent = 'Thinking';
    $('thinking-round').textContent = '';
    $('opening').textContent = '';
    $('lines').replaceChildren();
    $('ranking').textContent = '';
    $('answer-live').textContent = '';
  }

  function line(id, strategy, hypothesis) {
    let entry = state.lines.get(id);
    if (!entry) {
      const col = el('article', 'line');
      const head = el('header', 'line-head');
      const name = el('span', 'line-name', lineName(id));
      const badge = el('span', 'line-badge', '');
      head.append(name, badge);
      const idea = el('div', 'line-idea', '');
      const body = el('div', 'line-body', '');
      const notes = el('div', 'line-notes', '');
      col.append(head, idea, body, notes);
      $('lines').append(col);
      entry = { col, body, idea, notes, badge };
      state.lines.set(id, entry);
    }
    if (strategy) entry.idea.textContent = strategy + (hypothesis ? ': ' + hypothesis : '');
    return entry;
  }

  function appendText(node, text) {
    node.textContent += text || '';
    node.scrollTop = node.scrollHeight;
  }

  function renderRunEvent(ev) {
    switch (ev.type) {
      case 'cycle.start':
        $('thinking-stage').textContent = 'Thinking (' + (ev.effort || 'auto') + ')';
        break;
      case 'propose.delta':
        appendText($('opening'), ev.text);
        break;
      case 'direct':
        $('thinking-stage').textContent = 'Answering directly';
        break;
      case 'fork':
        // The opening's own text (its approach tags) gives way to the lines.
        $('opening').textContent = '';
        for (const seed of ev.seeds || []) line(seed.id, seed.strategy, seed.hypothesis);
        $('thinking-stage').textContent = (ev.seeds || []).length + ' lines of thought';
        break;
      case 'round.start':
        $('thinking-round').textContent = 'Round ' + ev.round;
        break;
      case 'branch.start':
        line(ev.id).col.classList.add('active');
        break;
      case 'branch.delta':
        appendText(line(ev.id).body, ev.text);
        break;
      case 'branch.done': {
        const entry = line(ev.id);
        entry.col.classList.remove('active');
        if (ev.status && ev.status !== 'ok') {
          entry.col.classList.add(ev.status);
          entry.badge.textContent = ev.status;
        }
        break;
      }
      case 'note': {
        const note = el('div', 'note', ev.found ? 'Found: ' + ev.found : ev.text || '');
        if (ev.open) note.append(el('div', 'open', 'Open: ' + ev.open));
        line(ev.id).notes.append(note);
        break;
      }
      case 'prune': {
        const entry = line(ev.id);
        entry.col.classList.add('pruned');
        entry.badge.textContent = 'pruned at ' + percent(ev.p);
        break;
      }
      case 'score': {
        const probabilities = ev.probabilities || {};
        const parts = [];
        for (const id of Object.keys(probabilities)) {
          const entry = line(Number(id));
          if (!entry.col.classList.contains('pruned')) entry.badge.textContent = percent(probabilities[id]);
          parts.push(lineName(Number(id)) + ' ' + percent(probabilities[id]));
        }
        $('ranking').textContent = (ev.stage === 'final' ? 'Final ranking: ' : 'Ranking: ') + parts.join(' · ');
        break;
      }
      case 'collapse':
        if (state.lines.has(ev.winner)) line(ev.winner).col.classList.add('winner');
        $('thinking-stage').textContent = 'Writing the answer' + (ev.clarity ? ' (' + ev.clarity + ')' : '');
        break;
      case 'reflect.delta':
        if (Number.isInteger(ev.part)) {
          state.parts.set(ev.part, (state.parts.get(ev.part) || '') + (ev.text || ''));
          $('answer-live').textContent = [...state.parts.keys()].sort((a, b) => a - b)
            .map((k) => state.parts.get(k).trim()).filter(Boolean).join('\n\n');
        } else {
          appendText($('answer-live'), ev.text);
        }
        break;
      case 'reflect.done':
        if (typeof ev.text === 'string') $('answer-live').textContent = ev.text;
        break;
      case 'result':
        state.receipts.set(state.run, receipt(ev));
        endRun('Done');
        break;
      case 'stopped':
        endRun('Stopped');
        break;
      case 'error':
        endRun('Stopped by a problem');
        toast(ev.message || 'The answer could not be finished.');
        break;
      default:
        break;
    }
  }

  // The result's receipt: how long, how many lines, how many tokens.
  function receipt(ev) {
    const bits = [];
    const total = ev.timings && ev.timings.total_s;
    if (typeof total === 'number') bits.push(total.toFixed(1) + ' s');
    if (ev.mode) bits.push(ev.mode);
    if (state.lines.size) bits.push(state.lines.size + ' lines');
    const tokens = ev.tokens && ev.tokens.generated_total;
    if (typeof tokens === 'number') bits.push(tokens + ' tokens');
    if (typeof ev.winner === 'number' || typeof ev.winner === 'string') bits.push('best: ' + lineName(Number(ev.winner)));
    return bits.join(' · ');
  }

  function endRun(label) {
    setRunning(false);
    $('thinking').classList.add('done');
    $('thinking-stage').textContent = label;
  }

  // ---- page events ----------------------------------------------------------------

  function handleEvent(event) {
    if (!event || typeof event !== 'object') return;
    state.history.push(event);
    if (state.history.length > 5000) state.history.splice(0, 1000);
    switch (event.kind) {
      case 'engine':
        state.engine = event.state || state.engine;
        $('engine-state').textContent = state.engine + (event.model_id ? ' · ' + event.model_id : '');
        $('engine-state').className = 'state ' + state.engine;
        if (state.engine === 'problem' && event.message) toast(event.message);
        break;
      case 'run':
        if (event.run === state.run && event.ev) renderRunEvent(event.ev);
        break;
      case 'message':
        updateMessage(event.message);
        break;
      case 'models':
        if (!$('models-panel').hidden) showModels().catch(() => {});
        break;
      case 'menu':
        menu(event.command);
        break;
      default:
        break;
    }
    for (const waiter of state.waiters.slice()) {
      if (waiter.test(event)) {
        state.waiters.splice(state.waiters.indexOf(waiter), 1);
        waiter.resolve(event);
      }
    }
  }

  // The first event (already seen or still to come) that passes `test`.
  function waitForEvent(test, seconds) {
    const seen = state.history.find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { test, resolve };
      state.waiters.push(waiter);
      setTimeout(() => {
        const at = state.waiters.indexOf(waiter);
        if (at >= 0) {
          state.waiters.splice(at, 1);
          reject(new Error('no such event in ' + seconds + ' s'));
        }
      }, seconds * 1000);
    });
  }

  let textScale = 1;
  function zoom(scale) {
    textScale = Math.min(2, Math.max(0.5, Math.round(scale * 10) / 10));
    call('view.text_size', { scale: textScale }).catch(() => {});
  }

  function menu(command) {
    switch (command) {
      case 'new_chat': newChat().catch((e) => reportError('new chat', e)); break;
      case 'find': $('search').focus(); break;
      case 'answer_now': answerNow(); break;
      case 'stop': stop(); break;
      case 'expand': $('thinking').classList.toggle('expanded'); break;
      case 'text_actual': zoom(1); break;
      case 'text_bigger': zoom(textScale + 0.1); break;
      case 'text_smaller': zoom(textScale - 0.1); break;
      case 'models': showModels().catch((e) => reportError('models', e)); break;
      case 'export':
        if (state.conv) call('conv.export', { id: state.conv }).catch((e) => reportError('export', e));
        break;
      case 'settings': toast('Settings live in settings.json in the support folder.'); break;
      case 'help':
        toast('Ctrl+N new chat · Ctrl+Return answer now · Ctrl+. stop · Ctrl+Shift+E watch the thinking');
        break;
      default: break;
    }
  }

  function stop() {
    if (state.running) call('run.stop', { run: state.run }).catch((e) => reportError('stop', e));
  }

  function answerNow() {
    if (state.running) call('run.answer_now', { run: state.run }).catch((e) => reportError('answer now', e));
  }

  // ---- models ---------------------------------------------------------------------

  async function showModels() {
    $('models-panel').hidden = false;
    const list = $('models-list');
    list.replaceChildren();
    let got;
    try {
      got = await call('models.list');
    } catch (error) {
      $('models-note').textContent = error.message;
      return;
    }
    const models = Array.isArray(got.models) ? got.models : [];
    $('models-note').textContent = models.length ? '' : 'No models are offered here.';
    const act = (command, id) => call(command, { id }).then(showModels)
      .catch((e) => reportError(command, e));
    const button = (label, command, id) => {
      const b = el('button', '', label);
      b.type = 'button';
      b.addEventListener('click', () => act(command, id));
      return b;
    };
    for (const m of models) {
      const active = m.active === true || m.id === got.active;
      const item = el('li', 'model' + (active ? ' active' : ''));
      item.append(el('span', 'model-name', m.display_name || m.name || m.id));
      const facts = [];
      if (active) facts.push('active');
      if (typeof m.state === 'string') facts.push(m.state.replace('_', ' '));
      if (typeof m.size_bytes === 'number') facts.push((m.size_bytes / 1e9).toFixed(1) + ' GB');
      if (m.fits === false) facts.push('needs more memory');
      item.append(el('span', 'model-facts', facts.join(' · ')));
      if (m.state === 'installed' && !active) item.append(button('Use', 'models.activate', m.id));
      if (m.state === 'available' || m.state === 'paused') item.append(button('Download', 'models.download', m.id));
      if (m.state === 'downloading') item.append(button('Pause', 'models.pause', m.id));
      list.append(item);
    }
  }

  // ---- the smoke scenario (#smoke) ------------------------------------------------

  async function smoke() {
    const check = (ok, what) => { if (!ok) throw new Error('smoke: ' + what); };
    const info = await call('app.info');
    check(info.native === true && typeof info.version === 'string', 'app.info');
    const conv = await call('conv.create');
    check(conv && typeof conv.id === 'string', 'conv.create');
    state.conv = conv.id;
    renderMessages([]);
    await refreshConversations();
    const question = 'How should a small team plan its first product launch?';
    $('question').value = question;
    const sent = await ask(question, 'balanced');
    $('question').value = '';
    check(sent && typeof sent.run === 'string', 'chat.send');
    const end = await waitForEvent((e) => e.kind === 'run' && e.run === sent.run && e.ev &&
      ['result', 'stopped', 'error'].includes(e.ev.type), 120);
    check(end.ev.type === 'result', 'the run ended with ' + end.ev.type);
    // chat.send answers with the user's and the assistant's message rows.
    const messageId = sent.message && sent.message.id;
    await waitForEvent((e) => e.kind === 'message' && e.message && e.message.id === messageId &&
      e.message.status === 'done', 30);
    const got = await call('conv.get', { id: conv.id });
    const answer = (got.messages || []).find((m) => m.id === messageId);
    check(answer && answer.content && answer.status === 'done', 'conv.get has the answer');
    renderMessages(got.messages);
    const recording = await call('run.recording', { run: sent.run });
    // The run's events as recorded (a judge's verdict may follow the result).
    check(Array.isArray(recording.events) &&
      recording.events.some((e) => e.type === 'result') &&
      recording.events.some((e) => e.type === 'branch.delta'), 'run.recording');
    const studio = await call('studio.run', {
      op: 'compose',
      brief: 'A short note on launch planning.',
      length: 'paragraph',
      voices: [{ id: 'editor', name: 'Editor', instruction: 'Plain and short.' }],
    });
    check(studio && typeof studio.run === 'string', 'studio.run');
    const studioEnd = await waitForEvent((e) => e.kind === 'studio' && e.run === studio.run && e.ev &&
      ['studio.result', 'stopped', 'error'].includes(e.ev.type), 120);
    check(studioEnd.ev.type === 'studio.result', 'the studio run ended with ' + studioEnd.ev.type +
      ' ' + (studioEnd.ev.code || '') + ': ' + (studioEnd.ev.message || ''));
    let code = '';
    try {
      await call('no.such_call');
    } catch (error) {
      code = error.code;
    }
    check(code === 'unknown_call', 'an unknown call answers unknown_call');
  }

  // ---- start ----------------------------------------------------------------------

  function wire() {
    $('composer').addEventListener('submit', (event) => {
      event.preventDefault();
      const text = $('question').value;
      ask(text, $('effort').value).then((sent) => { if (sent) $('question').value = ''; })
        .catch((e) => reportError('send', e));
    });
    $('question').addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey && !event.ctrlKey) {
        event.preventDefault();
        $('composer').requestSubmit();
      }
    });
    $('stop').addEventListener('click', stop);
    $('answer-now').addEventListener('click', answerNow);
    $('new-chat').addEventListener('click', () => newChat().catch((e) => reportError('new chat', e)));
    $('search').addEventListener('input', () => refreshConversations().catch(() => {}));
    $('models-button').addEventListener('click', () => showModels().catch((e) => reportError('models', e)));
    $('models-close').addEventListener('click', () => { $('models-panel').hidden = true; });
    $('effort').addEventListener('change', () => call('settings.set', { effort: $('effort').value }).catch(() => {}));
  }

  async function start() {
    wire();
    const settings = await call('settings.get');
    if (typeof settings.effort === 'string') $('effort').value = settings.effort;
    await refreshConversations();
    const first = document.querySelector('#conversations .conv');
    if (!first) renderMessages([]);
    $('question').focus();
    await call('ui.ready');
    if (location.hash === '#smoke') {
      document.title = 'Kelvo: smoke running';
      try {
        await smoke();
        document.title = 'PASS';
      } catch (error) {
        document.title = 'FAIL';
        reportError('smoke', error);
      }
    }
  }

  start().catch((error) => {
    document.title = location.hash === '#smoke' ? 'FAIL' : document.title;
    reportError('start', error);
  });
})();
