// The receipt deviations over the rehearsal, one series per agent, drawn as SVG by hand (a few
// dozen lines do what a plotting library would), with each agent's spread in a legend beside it.
'use strict';
const DeviationPlot = (() => {
  const SVG = 'http://www.w3.org/2000/svg';
  const W = 640, H = 260, LEFT = 56, RIGHT = 12, TOP = 12, BOTTOM = 30;

  function el(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Nearest-rank percentile of sorted values.
  function percentile(sorted, p) {
    if (!sorted.length) return null;
    return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p / 100 * sorted.length) - 1))];
  }

  // A round step for about `n` ticks over `span`.
  function step(span, n) {
    const raw = span / n, mag = Math.pow(10, Math.floor(Math.log10(raw)));
    return [1, 2, 5, 10].map(m => m * mag).find(s => s >= raw);
  }

  function fmt(v) { return (v > 0 ? '+' : '') + v.toFixed(Math.abs(v) < 10 ? 2 : 1); }

  // series: [{name, color, points: [{t (s since the first command), dev (ms)}]}]
  function draw(container, series) {
    container.textContent = '';
    const svg = el('svg', { viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', role: 'img',
                            'aria-label': '触发偏差' });
    const all = series.flatMap(s => s.points);
    const tMax = Math.max(1, ...all.map(p => p.t));
    const dMax = Math.max(1, ...all.map(p => Math.abs(p.dev)));
    const yStep = step(2 * dMax, 6), yLim = Math.ceil(dMax / yStep) * yStep;
    const x = t => LEFT + (W - LEFT - RIGHT) * t / tMax;
    const y = d => TOP + (H - TOP - BOTTOM) * (yLim - d) / (2 * yLim);

    for (let v = -yLim; v <= yLim + 1e-9; v += yStep) {
      svg.append(el('line', { x1: LEFT, x2: W - RIGHT, y1: y(v), y2: y(v),
                              stroke: Math.abs(v) < 1e-9 ? '#4a5368' : '#e3e6ec' }));
      svg.append(el('text', { x: LEFT - 6, y: y(v) + 4, 'text-anchor': 'end', 'font-size': 11,
                              fill: '#4a5368' }, (Math.abs(v) < 1e-9 ? '0' : fmt(v).replace(/\.?0+$/, ''))));
    }
    const tStep = step(tMax, 6);
    for (let t = 0; t <= tMax + 1e-9; t += tStep)
      svg.append(el('text', { x: x(t), y: H - 10, 'text-anchor': 'middle', 'font-size': 11, fill: '#4a5368' },
                    `${+t.toFixed(3)} s`));

    for (const s of series) {
      if (s.points.length > 1)
        svg.append(el('polyline', { points: s.points.map(p => `${x(p.t)},${y(p.dev)}`).join(' '),
                                    fill: 'none', stroke: s.color, 'stroke-width': 1.5, opacity: 0.6 }));
      for (const p of s.points) {
        const dot = el('circle', { cx: x(p.t), cy: y(p.dev), r: 4, fill: s.color,
                                   'data-agent': s.name, 'data-deviation': p.dev });
        dot.append(el('title', {}, `${s.name}: ${fmt(p.dev)} ms`));
        svg.append(dot);
      }
    }
    container.append(svg);

    const legend = document.createElement('div');
    legend.className = 'legend';
    for (const s of series) {
      const abs = s.points.map(p => Math.abs(p.dev)).sort((a, b) => a - b);
      const row = document.createElement('div');
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.style.background = s.color;
      row.append(swatch, `${s.name}  `);
      const spread = document.createElement('span');
      spread.className = 'mono';
      spread.dataset.agent = s.name;
      spread.textContent = abs.length
        ? `p50 ${percentile(abs, 50).toFixed(2)} · p99 ${percentile(abs, 99).toFixed(2)} ms（${abs.length} 次）`
        : '暂无回执';
      row.append(spread);
      legend.append(row);
    }
    if (!series.length) legend.textContent = '还没有带偏差的回执。';
    container.append(legend);
  }

  return { draw, percentile };
})();
