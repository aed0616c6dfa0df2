// The operator's page: renders the server's state from its live feed (/api/feed, server-sent
// events: a whole state first, then what changed) and sends the operator's clicks to the API.
// Nothing is fetched from elsewhere. Every value from the server may carry what an agent sent:
// lookups use Maps (no inherited members), texts go in as text, and a row that cannot be drawn
// shows its value as text and leaves the others alone.
'use strict';
(() => {
  const COMMAND_TEXT = new Map([['play', '起播'], ['pause', '暂停'], ['test', '测试']]);
  const QUALITY = new Map([['excellent', ['极佳', 'green']], ['good', ['良好', 'green']],
                           ['poor', ['较差', 'amber']], ['none', ['无', 'red']]]);
  const SERIES_COLORS = ['#2f6fd6', '#d9480f', '#1a9e55', '#8e44ad', '#d98a00', '#0f9fb5', '#b02a2a', '#5c6370'];
  const CLOCK_SAMPLES = 120;  // per agent, for its sparkline

  const $ = sel => document.querySelector(sel);
  const commands = new Map();  // id -> command, oldest first
  const clockHistory = new Map();  // nickname -> [{offset, rtt}]
  let agents = [], rooms = [], lead = null, serverNow = 0;
  let skewMs = 0;  // server clock minus this browser's, at the last message

  const isNum = v => typeof v === 'number' && Number.isFinite(v);
  const text = v => typeof v === 'string' ? v : (v === null || v === undefined ? '' : String(v));
  function cell(tr, content, cls) {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    if (content instanceof Node) td.append(content); else td.textContent = content ?? '–';
    tr.append(td);
    return td;
  }
  function pill(label, colour) {
    const s = document.createElement('span');
    s.className = `pill ${colour}`;
    s.textContent = label;
    return s;
  }
  const ms = (v, sign) => !isNum(v) ? '–' : `${sign && v >= 0 ? '+' : ''}${v.toFixed(1)} ms`;
  const clockText = at => !isNum(at) ? '–' : new Date(at).toLocaleTimeString('zh-CN', { hour12: false }) +
    '.' + String(Math.floor(at % 1000)).padStart(3, '0');

  // A row that failed to draw: its value as text, in the table's width.
  function brokenRow(body, columns, value) {
    const tr = document.createElement('tr');
    tr.className = 'broken';
    const td = cell(tr, `无法显示：${JSON.stringify(value)?.slice(0, 200) ?? text(value)}`);
    td.colSpan = columns;
    body.append(tr);
  }
  function rows(body, columns, items, draw) {
    body.textContent = '';
    for (const item of items) {
      try {
        body.append(draw(item));
      } catch (e) {
        brokenRow(body, columns, item);
      }
    }
  }

  function say(message, isError) {
    const m = $('#message');
    m.textContent = message;
    m.className = isError ? 'error' : '';
  }

  async function post(path, body) {
    const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                  body: JSON.stringify(body || {}), credentials: 'same-origin' });
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(text(answer.error) || `HTTP ${r.status}`);
    return answer;
  }
  async function act(what, path, body) {
    try {
      const answer = await post(path, body);
      say(what(answer));
    } catch (e) {
      say(e.message, true);
    }
  }

  // Nearest-rank percentile of sorted values.
  const percentile = DeviationPlot.percentile;

  // Each agent's deviations in command order, keyed by nickname.
  function deviations() {
    const byAgent = new Map();
    const list = [...commands.values()];
    const first = list.length ? list[0].at : 0;
    for (const c of list)
      for (const r of Array.isArray(c.receipts) ? c.receipts : [])
        if (isNum(r.deviation_ms) && isNum(c.at)) {
          const name = text(r.agent);
          if (!byAgent.has(name)) byAgent.set(name, []);
          byAgent.get(name).push({ t: (c.at - first) / 1000, dev: r.deviation_ms });
        }
    return byAgent;
  }

  function noteClocks() {
    const present = new Set();
    for (const a of agents) {
      const name = text(a.nickname);
      present.add(name);
      if (!clockHistory.has(name)) clockHistory.set(name, []);
      const samples = clockHistory.get(name);
      samples.push({ offset: isNum(a.offset_ms) ? a.offset_ms : NaN, rtt: isNum(a.rtt_ms) ? a.rtt_ms : NaN });
      if (samples.length > CLOCK_SAMPLES) samples.shift();
    }
    for (const name of [...clockHistory.keys()]) if (!present.has(name)) clockHistory.delete(name);
  }

  function agentRow(a, byAgent) {
    const tr = document.createElement('tr');
    const name = text(a.nickname);
    tr.dataset.nickname = name;
    cell(tr, name);
    cell(tr, text(a.room));
    cell(tr, text(a.version) || '–', 'mono');
    cell(tr, pill(a.ready === true ? '就绪' : '未就绪', a.ready === true ? 'green' : 'grey'));
    const quality = text(a.clock_quality);
    const [q, colour] = QUALITY.get(quality) || [quality, 'grey'];
    cell(tr, pill(q, colour), 'quality');
    cell(tr, ms(a.offset_ms, true), 'num');
    cell(tr, ms(a.rtt_ms), 'num');
    cell(tr, Sparkline.draw(clockHistory.get(name) || []), 'clock');
    const comp = document.createElement('span');
    comp.className = 'comp';
    const input = Object.assign(document.createElement('input'),
                                { type: 'number', step: 1, min: -10000, max: 10000,
                                  value: isNum(a.compensation_ms) ? a.compensation_ms : 0 });
    const set = Object.assign(document.createElement('button'), { type: 'button', textContent: '设置' });
    set.addEventListener('click', () => act(() => `${name} 的补偿值已设为 ${input.value} 毫秒`,
      '/api/compensation', { nickname: name, compensation_ms: Number(input.value) }));
    comp.append(input, set);
    cell(tr, comp);
    cell(tr, a.pending_command ? text(a.pending_command).slice(0, 8) : '–', 'mono');
    const abs = (byAgent.get(name) || []).map(p => Math.abs(p.dev)).sort((x, y) => x - y);
    cell(tr, abs.length ? `${percentile(abs, 50).toFixed(2)} / ${percentile(abs, 99).toFixed(2)} ms`
                        : '–', 'num spread');
    return tr;
  }

  function renderAgents(byAgent) {
    rows($('#agents tbody'), 11, agents, a => agentRow(a, byAgent));
    $('#agent-count').textContent = `${agents.length} 个`;
    $('#no-agents').hidden = agents.length > 0;
  }

  function statusOf(c, now) {
    if (c.cancelled === true) return pill('已取消', 'grey');
    if (c.at > now) return pill(`${((c.at - now) / 1000).toFixed(1)} 秒后触发`, 'amber');
    const n = c.receipts.length, of = c.sent_to.length;
    return pill(`回执 ${n}/${of}`, n >= of ? 'green' : 'red');
  }

  function commandRow(c, now) {
    const tr = document.createElement('tr');
    const id = text(c.id);
    tr.dataset.id = id;
    cell(tr, id.slice(0, 8), 'mono');
    cell(tr, COMMAND_TEXT.get(c.command) || text(c.command));
    cell(tr, clockText(c.at), 'mono');
    cell(tr, statusOf(c, now), 'status');
    cell(tr, isNum(c.spread_ms) ? `${c.spread_ms.toFixed(0)} ms` : '–', 'num cmd-spread');
    const receipts = document.createElement('span');
    // In the order the command went out, so that each agent keeps its place down the table.
    const place = r => { const i = c.sent_to.indexOf(r.agent); return i < 0 ? c.sent_to.length : i; };
    for (const r of [...c.receipts].sort((a, b) => place(a) - place(b))) {
      const span = document.createElement('span');
      span.className = 'receipt';
      span.dataset.agent = text(r.agent);
      if (isNum(r.deviation_ms)) span.dataset.deviation = r.deviation_ms;
      const dev = Object.assign(document.createElement('span'), { className: 'dev', textContent: ms(r.deviation_ms, true) });
      const status = Object.assign(document.createElement('span'), { className: 'status',
        textContent: ` ${text(r.status)}${r.detail ? `（${text(r.detail)}）` : ''}` });
      span.append(`${text(r.agent)} `, dev, status);
      receipts.append(span);
    }
    cell(tr, receipts, 'receipts');
    const actions = document.createElement('span');
    if (c.cancelled !== true && c.at > now) {
      const cancel = Object.assign(document.createElement('button'), { type: 'button', textContent: '取消' });
      cancel.addEventListener('click', () => act(() => `已取消 ${id.slice(0, 8)}`,
        `/api/commands/${encodeURIComponent(id)}/cancel`));
      actions.append(cancel);
    }
    cell(tr, actions);
    return tr;
  }

  function renderCommands() {
    const now = Date.now() + skewMs;
    rows($('#commands tbody'), 7, [...commands.values()].reverse(), c => commandRow(c, now));
    $('#command-count').textContent = `${commands.size} 条`;
  }

  function renderSpread() {
    const spreads = [...commands.values()].map(c => c.spread_ms).filter(isNum).sort((x, y) => x - y);
    $('#spread-summary').textContent = spreads.length
      ? `各指令的离散度（最晚 − 最早的 fired_at）：p50 ${percentile(spreads, 50).toFixed(0)} ms · ` +
        `p99 ${percentile(spreads, 99).toFixed(0)} ms（${spreads.length} 条指令）`
      : '还没有两个以上代理回执的指令。';
    $('#spread-summary').dataset.p50 = spreads.length ? percentile(spreads, 50) : '';
    $('#spread-summary').dataset.p99 = spreads.length ? percentile(spreads, 99) : '';
  }

  function merge(e) {
    if (e.full === true) commands.clear();
    for (const c of Array.isArray(e.commands) ? e.commands : [])
      if (c && typeof c.id === 'string') commands.set(c.id, c);  // an existing id keeps its place
    const keep = isNum(e.max_commands) ? e.max_commands : 1000;
    while (commands.size > keep) commands.delete(commands.keys().next().value);
    if (Array.isArray(e.agents)) { agents = e.agents; noteClocks(); }
    if (Array.isArray(e.rooms)) rooms = e.rooms;
    if (isNum(e.lead_ms)) lead = e.lead_ms;
    if (isNum(e.server_now_ms)) { serverNow = e.server_now_ms; skewMs = serverNow - Date.now(); }
  }

  function render() {
    const leadInput = $('#lead');
    if (!leadInput.value && lead !== null) leadInput.value = lead;
    $('#rooms').textContent = rooms.map(r => `房间 ${text(r.code)}${r.name && r.name !== r.code ? `（${text(r.name)}）` : ''}`).join(' · ');
    const byAgent = deviations();
    renderAgents(byAgent);
    renderCommands();
    renderSpread();
    const names = [...new Set([...agents.map(a => text(a.nickname)), ...byAgent.keys()])];
    try {
      DeviationPlot.draw($('#plot'), names.filter(n => byAgent.has(n)).map((name, i) => ({
        name, color: SERIES_COLORS[i % SERIES_COLORS.length], points: byAgent.get(name) })));
    } catch (e) {
      $('#plot').textContent = `无法绘制：${e.message}`;
    }
  }

  function listen() {
    const feed = new EventSource('/api/feed');
    const badge = $('#feed');
    feed.onmessage = e => {
      try {
        merge(JSON.parse(e.data));
        render();
        badge.textContent = '实时';
        badge.className = 'badge on';
        badge.dataset.messages = Number(badge.dataset.messages || 0) + 1;
      } catch (err) {
        badge.textContent = '显示出错';
        badge.className = 'badge off';
        say(`无法显示服务器的消息：${err.message}`, true);
      }
    };
    feed.onerror = () => {
      badge.textContent = '重新连接中…';
      badge.className = 'badge off';
    };
  }

  for (const button of document.querySelectorAll('button[data-command]')) {
    button.addEventListener('click', () => {
      const command = button.dataset.command;
      const leadValue = $('#lead').value;
      act(a => `${COMMAND_TEXT.get(command)}已发出：${a.agents} 个代理，编号 ${text(a.id).slice(0, 8)}`,
          '/api/commands', leadValue === '' ? { command } : { command, lead_ms: Number(leadValue) });
    });
  }
  $('#push-update').addEventListener('click', () => act(a => `更新通知已推送给 ${a.agents} 个代理`, '/api/update'));
  // Countdowns move between feed messages.
  setInterval(() => {
    const now = Date.now() + skewMs;
    if ([...commands.values()].some(c => c.cancelled !== true && c.at > now)) renderCommands();
  }, 250);
  listen();
})();
