// The operator's page: renders the server's state from its live feed (/api/feed, server-sent
// events) and sends the operator's clicks to the API. Nothing is fetched from elsewhere.
'use strict';
(() => {
  const COMMAND_TEXT = { play: '起播', pause: '暂停', test: '测试' };
  const QUALITY = { excellent: ['极佳', 'green'], good: ['良好', 'green'], poor: ['较差', 'amber'],
                    none: ['无', 'red'] };
  const SERIES_COLORS = ['#2f6fd6', '#d9480f', '#1a9e55', '#8e44ad', '#d98a00', '#0f9fb5', '#b02a2a', '#5c6370'];

  const $ = sel => document.querySelector(sel);
  let state = null;
  let skewMs = 0;  // server clock minus this browser's, at the last message

  function cell(tr, content, cls) {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    if (content instanceof Node) td.append(content); else td.textContent = content ?? '–';
    tr.append(td);
    return td;
  }
  function pill(text, colour) {
    const s = document.createElement('span');
    s.className = `pill ${colour}`;
    s.textContent = text;
    return s;
  }
  const ms = (v, sign) => v === null || v === undefined ? '–'
    : `${sign && v >= 0 ? '+' : ''}${v.toFixed(1)} ms`;
  const clockText = at => new Date(at).toLocaleTimeString('zh-CN', { hour12: false }) +
    '.' + String(Math.floor(at % 1000)).padStart(3, '0');

  function say(text, isError) {
    const m = $('#message');
    m.textContent = text;
    m.className = isError ? 'error' : '';
  }

  async function post(path, body) {
    const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                  body: JSON.stringify(body || {}), credentials: 'same-origin' });
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(answer.error || `HTTP ${r.status}`);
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

  // Each agent's deviations in command order, keyed by nickname.
  function deviations(s) {
    const byAgent = new Map();
    const first = s.commands.length ? s.commands[0].at : 0;
    for (const c of s.commands)
      for (const r of c.receipts)
        if (r.deviation_ms !== null) {
          if (!byAgent.has(r.agent)) byAgent.set(r.agent, []);
          byAgent.get(r.agent).push({ t: (c.at - first) / 1000, dev: r.deviation_ms });
        }
    return byAgent;
  }

  function renderAgents(s, byAgent) {
    const body = $('#agents tbody');
    body.textContent = '';
    for (const a of s.agents) {
      const tr = document.createElement('tr');
      tr.dataset.nickname = a.nickname;
      cell(tr, a.nickname);
      cell(tr, a.room);
      cell(tr, a.version || '–', 'mono');
      cell(tr, pill(a.ready ? '就绪' : '未就绪', a.ready ? 'green' : 'grey'));
      const [q, colour] = QUALITY[a.clock_quality] || [a.clock_quality, 'grey'];
      cell(tr, pill(q, colour));
      cell(tr, ms(a.offset_ms, true), 'num');
      cell(tr, ms(a.rtt_ms), 'num');
      const comp = document.createElement('span');
      comp.className = 'comp';
      const input = Object.assign(document.createElement('input'),
                                  { type: 'number', step: 1, min: -10000, max: 10000, value: a.compensation_ms });
      const set = Object.assign(document.createElement('button'), { type: 'button', textContent: '设置' });
      set.addEventListener('click', () => act(() => `${a.nickname} 的补偿值已设为 ${input.value} 毫秒`,
        '/api/compensation', { nickname: a.nickname, compensation_ms: Number(input.value) }));
      comp.append(input, set);
      cell(tr, comp);
      cell(tr, a.pending_command ? a.pending_command.slice(0, 8) : '–', 'mono');
      const abs = (byAgent.get(a.nickname) || []).map(p => Math.abs(p.dev)).sort((x, y) => x - y);
      cell(tr, abs.length ? `${DeviationPlot.percentile(abs, 50).toFixed(2)} / ${DeviationPlot.percentile(abs, 99).toFixed(2)} ms`
                          : '–', 'num spread');
      body.append(tr);
    }
    $('#agent-count').textContent = `${s.agents.length} 个`;
    $('#no-agents').hidden = s.agents.length > 0;
  }

  function statusOf(c, now) {
    if (c.cancelled) return pill('已取消', 'grey');
    if (c.at > now) return pill(`${((c.at - now) / 1000).toFixed(1)} 秒后触发`, 'amber');
    const n = c.receipts.length, of = c.sent_to.length;
    return pill(`回执 ${n}/${of}`, n >= of ? 'green' : 'red');
  }

  function renderCommands(s) {
    const body = $('#commands tbody');
    body.textContent = '';
    const now = Date.now() + skewMs;
    for (const c of [...s.commands].reverse()) {
      const tr = document.createElement('tr');
      tr.dataset.id = c.id;
      cell(tr, c.id.slice(0, 8), 'mono');
      cell(tr, COMMAND_TEXT[c.command] || c.command);
      cell(tr, clockText(c.at), 'mono');
      cell(tr, statusOf(c, now), 'status');
      const receipts = document.createElement('span');
      // In the order the command went out, so that each agent keeps its place down the table.
      const place = r => { const i = c.sent_to.indexOf(r.agent); return i < 0 ? c.sent_to.length : i; };
      for (const r of [...c.receipts].sort((a, b) => place(a) - place(b))) {
        const span = document.createElement('span');
        span.className = 'receipt';
        span.dataset.agent = r.agent;
        if (r.deviation_ms !== null) span.dataset.deviation = r.deviation_ms;
        const dev = Object.assign(document.createElement('span'), { className: 'dev', textContent: ms(r.deviation_ms, true) });
        const status = Object.assign(document.createElement('span'), { className: 'status',
          textContent: ` ${r.status}${r.detail ? `（${r.detail}）` : ''}` });
        span.append(`${r.agent} `, dev, status);
        receipts.append(span);
      }
      cell(tr, receipts, 'receipts');
      const actions = document.createElement('span');
      if (!c.cancelled && c.at > now) {
        const cancel = Object.assign(document.createElement('button'), { type: 'button', textContent: '取消' });
        cancel.addEventListener('click', () => act(() => `已取消 ${c.id.slice(0, 8)}`,
          `/api/commands/${encodeURIComponent(c.id)}/cancel`));
        actions.append(cancel);
      }
      cell(tr, actions);
      body.append(tr);
    }
    $('#command-count').textContent = `${s.commands.length} 条`;
  }

  function render(s) {
    state = s;
    skewMs = s.server_now_ms - Date.now();
    const lead = $('#lead');
    if (!lead.value) lead.value = s.lead_ms;
    $('#rooms').textContent = s.rooms.map(r => `房间 ${r.code}${r.name && r.name !== r.code ? `（${r.name}）` : ''}`).join(' · ');
    const byAgent = deviations(s);
    renderAgents(s, byAgent);
    renderCommands(s);
    const names = [...new Set([...s.agents.map(a => a.nickname), ...byAgent.keys()])];
    DeviationPlot.draw($('#plot'), names.filter(n => byAgent.has(n)).map((name, i) => ({
      name, color: SERIES_COLORS[i % SERIES_COLORS.length], points: byAgent.get(name) })));
  }

  function listen() {
    const feed = new EventSource('/api/feed');
    const badge = $('#feed');
    feed.onmessage = e => {
      badge.textContent = '实时';
      badge.className = 'badge on';
      render(JSON.parse(e.data));
    };
    feed.onerror = () => {
      badge.textContent = '重新连接中…';
      badge.className = 'badge off';
    };
  }

  for (const button of document.querySelectorAll('button[data-command]')) {
    button.addEventListener('click', () => {
      const command = button.dataset.command;
      const lead = $('#lead').value;
      act(a => `${COMMAND_TEXT[command]}已发出：${a.agents} 个代理，编号 ${a.id.slice(0, 8)}`,
          '/api/commands', lead === '' ? { command } : { command, lead_ms: Number(lead) });
    });
  }
  $('#push-update').addEventListener('click', () => act(a => `更新通知已推送给 ${a.agents} 个代理`, '/api/update'));
  // Countdowns move between feed messages.
  setInterval(() => { if (state && state.commands.some(c => !c.cancelled && c.at > Date.now() + skewMs)) renderCommands(state); }, 250);
  listen();
})();
