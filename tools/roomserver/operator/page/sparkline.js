// Each agent's clock over time in a table cell: its offset estimate and its round trip, as two
// small lines drawn as SVG, each scaled to its own range, the latest values in the title.
'use strict';
const Sparkline = (() => {
  const SVG = 'http://www.w3.org/2000/svg';
  const W = 120, H = 26;

  function line(values, colour) {
    const finite = values.filter(Number.isFinite);
    if (finite.length < 2) return null;
    const lo = Math.min(...finite), hi = Math.max(...finite), span = hi - lo || 1;
    const step = W / Math.max(1, values.length - 1);
    const points = values.map((v, i) => Number.isFinite(v)
      ? `${(i * step).toFixed(1)},${(H - 2 - (H - 4) * (v - lo) / span).toFixed(1)}` : null).filter(Boolean);
    const l = document.createElementNS(SVG, 'polyline');
    l.setAttribute('points', points.join(' '));
    l.setAttribute('fill', 'none');
    l.setAttribute('stroke', colour);
    l.setAttribute('stroke-width', '1.2');
    return l;
  }

  // samples: [{offset, rtt}] oldest first.
  function draw(samples) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    svg.setAttribute('width', W);
    svg.setAttribute('height', H);
    svg.classList.add('spark');
    for (const [key, colour] of [['offset', '#2f6fd6'], ['rtt', '#d9480f']]) {
      const l = line(samples.map(s => s[key]), colour);
      if (l) { l.dataset.series = key; svg.append(l); }
    }
    const title = document.createElementNS(SVG, 'title');
    const last = samples[samples.length - 1] || {};
    const num = v => Number.isFinite(v) ? `${v.toFixed(2)} ms` : '–';
    title.textContent = `偏移（蓝）${num(last.offset)}，往返（橙）${num(last.rtt)}，共 ${samples.length} 个样本`;
    svg.append(title);
    return svg;
  }

  return { draw };
})();
