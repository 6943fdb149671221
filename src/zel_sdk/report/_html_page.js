"use strict";
// The page of a zel_sdk report. Every text of the run (function ids, callers,
// flows, exception names, the command line) reaches the page through
// textContent, attribute values or document.title only: it is never parsed
// as markup.
(function () {
  const data = JSON.parse(document.getElementById("data").textContent);
  const run = data.run;
  const functions = data.functions;
  // Fields of a function's row.
  const ID = 0, CALLS = 1, OUTER = 2, TOTAL = 3, SELF = 4, MEAN = 5, QS = 6, EXC = 7, HIST = 8;
  const QNAMES = data.quantiles;
  const SVG = "http://www.w3.org/2000/svg";

  // ------------------------------------------------------------ numbers, as the text report writes them

  const UNITS = [["ns", 1], ["\u00b5s", 1e3], ["ms", 1e6], ["s", 1e9]];

  // x with f decimals, ties to even as Python's "%.*f" does (toFixed rounds them up).
  function fixed(x, f) {
    const long = x.toFixed(f + 20);
    const tail = long.slice(long.length - 20);
    if (/^50*$/.test(tail)) {
      const head = long.slice(0, long.length - 20).replace(/\.$/, "");
      if ((head.charCodeAt(head.length - 1) - 48) % 2 === 0) return head;
    }
    return x.toFixed(f);
  }

  function threeDigits(value) {
    if (value >= 100 || value === 0) return fixed(value, 0);
    const text = fixed(value, value >= 10 ? 1 : 2);
    return parseFloat(text) >= (value < 10 ? 10 : 100) ? threeDigits(parseFloat(text)) : text;
  }

  function duration(ns) {
    if (ns === null || ns === undefined || Number.isNaN(ns)) return "-";
    let text = "", unit = "";
    for (const [name, scale] of UNITS) {
      const value = ns / scale;
      text = name === "ns" ? fixed(value, 0) : threeDigits(value);
      unit = name;
      if (parseFloat(text) < 1000 || name === "s") break;
    }
    return text + unit;
  }

  function powerOfTen(exponent) {
    if (exponent < 0) return String(Math.pow(10, exponent)) + "ns";
    const [unit, scale] = UNITS[Math.min(Math.floor(exponent / 3), UNITS.length - 1)];
    return String(Math.round(Math.pow(10, exponent) / scale)) + unit;
  }

  function count(n) {
    return n.toLocaleString("en-US");
  }

  function plural(n, word) {
    return count(n) + " " + word + (n === 1 ? "" : "s");
  }

  function percent(part, whole) {
    if (!whole) return "-";
    const p = 100 * part / whole;
    return (p >= 10 || p === 0 ? p.toFixed(0) : p.toFixed(1)) + "%";
  }

  function errors(row) {
    let sum = 0;
    for (const pair of row[EXC]) sum += pair[1];
    return sum;
  }

  // ------------------------------------------------------------ DOM helpers

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const name in attributes) node.setAttribute(name, String(attributes[name]));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function link(index) {
    const a = el("a", functions[index][ID]);
    a.href = "#f=" + index;
    a.title = functions[index][ID];
    return a;
  }

  function cell(content, className) {
    const td = el("td", undefined, className);
    if (content instanceof Node) td.appendChild(content);
    else td.textContent = String(content);
    return td;
  }

  function shareBar(part, whole) {
    const td = el("td", undefined, "share");
    const bar = el("span");
    bar.style.width = whole ? Math.max(1, Math.round(80 * part / whole)) + "px" : "0";
    td.appendChild(bar);
    td.title = percent(part, whole);
    return td;
  }

  function smallTable(table, headers, rows, empty) {
    table.replaceChildren();
    if (!rows.length) {
      const tr = el("tr");
      tr.appendChild(el("td", empty, "none"));
      table.appendChild(tr);
      return;
    }
    const head = el("thead"), tr = el("tr");
    for (const name of headers) tr.appendChild(el("th", name));
    head.appendChild(tr);
    const body = el("tbody");
    for (const cells of rows) {
      const row = el("tr");
      for (const item of cells) row.appendChild(item instanceof Node ? item : cell(item));
      if (!row.firstChild.title) row.firstChild.title = row.firstChild.textContent;
      body.appendChild(row);
    }
    table.append(head, body);
  }

  // ------------------------------------------------------------ the run's header

  function header() {
    const list = document.getElementById("run");
    const command = run.argv.length ? run.argv.join(" ") : "-";
    let calls = 0;
    for (const row of functions) calls += row[CALLS];
    const items = [
      ["window", run.window],
      ["process", (run.processes > 1 ? run.processes + " processes (pid " + run.pid + " and those it started)"
        : "pid " + run.pid) + " on " + run.host + ", Python " + run.python],
      ["command", command],
      ["monitored", plural(functions.length, "function") + ", " + plural(calls, "call") + " in " +
        plural(run.records, "record")],
      ["lost calls", run.lost_calls ? plural(run.lost_calls, "call") +
        " the native core could not file, counted nowhere here" : "none"],
    ];
    if (run.over_window) items.push(["totals", run.over_window]);
    for (const [name, value] of items) {
      list.appendChild(el("dt", name));
      list.appendChild(el("dd", value, (name === "lost calls" && run.lost_calls) || name === "totals" ? "warn" : ""));
    }
    document.title = "zel_sdk report: " + command;
    document.getElementById("times").textContent = run.times;
  }

  // ------------------------------------------------------------ the table

  const COLUMNS = [
    ["function", (r) => r[ID]],
    ["calls", (r) => r[CALLS]],
    ["total", (r) => r[TOTAL]],
    ["self", (r) => r[SELF]],
    ["mean", (r) => r[MEAN]],
  ].concat(QNAMES.map((name, q) => [name, (r) => r[QS][q]]), [["errors", errors]]);

  const tbody = document.getElementById("rows");
  const filter = document.getElementById("filter");
  const shown = document.getElementById("shown");
  const rowNodes = new Array(functions.length);
  let lowered = null;
  let sortColumn = Math.max(0, COLUMNS.findIndex((c) => c[0] === data.sort));
  let descending = sortColumn !== 0;
  let order = [];
  let visible = [];
  let chosen = -1;

  function rowNode(index) {
    let tr = rowNodes[index];
    if (tr) return tr;
    const r = functions[index];
    tr = el("tr");
    tr.dataset.index = String(index);
    const first = el("td");
    first.appendChild(link(index));
    tr.appendChild(first);
    tr.appendChild(el("td", r[OUTER] === r[CALLS] ? r[CALLS] : r[CALLS] + "/" + r[OUTER]));
    tr.appendChild(el("td", duration(r[TOTAL])));
    tr.appendChild(el("td", duration(r[SELF])));
    tr.appendChild(el("td", duration(r[MEAN])));
    for (const q of r[QS]) tr.appendChild(el("td", duration(q)));
    const bad = errors(r);
    const last = el("td", bad ? count(bad) : "-", bad ? "err" : "");
    if (bad) last.title = r[EXC].map((pair) => count(pair[1]) + " " + pair[0]).join(", ");
    tr.appendChild(last);
    if (index === chosen) tr.className = "chosen";
    rowNodes[index] = tr;
    return tr;
  }

  function headings() {
    const tr = document.getElementById("columns");
    COLUMNS.forEach(([name], column) => {
      const th = el("th", name);
      th.dataset.column = String(column);
      th.title = "sort by " + name;
      th.addEventListener("click", () => {
        if (sortColumn === column) descending = !descending;
        else {
          sortColumn = column;
          descending = column !== 0;
        }
        sort();
        scroller.scrollTop = 0;
        show();
      });
      tr.appendChild(th);
    });
  }

  function sort() {
    const key = COLUMNS[sortColumn][1];
    const keys = functions.map(key);
    const names = functions.map((r) => r[ID]);
    const sign = descending ? -1 : 1;
    order = functions.map((_, i) => i);
    order.sort((a, b) => {
      const x = keys[a], y = keys[b];
      if (x < y) return -sign;
      if (x > y) return sign;
      return names[a] < names[b] ? -1 : names[a] > names[b] ? 1 : a - b;
    });
    document.querySelectorAll("#columns th").forEach((th, column) => {
      if (column === sortColumn) {
        th.setAttribute("aria-sort", descending ? "descending" : "ascending");
        th.textContent = COLUMNS[column][0] + (descending ? " \u25bc" : " \u25b2");
      } else {
        th.removeAttribute("aria-sort");
        th.textContent = COLUMNS[column][0];
      }
    });
  }

  // Only the rows in view (and a margin around them) are in the document, between
  // two spacer rows as tall as the rows left out: a table of many thousand rows
  // sorts, filters and scrolls as fast as one of a hundred.
  const MARGIN = 30;
  const scroller = document.getElementById("scroll");
  const thead = document.querySelector("#table thead");
  const padTop = spacer(), padBottom = spacer();
  let rowHeight = 0, first = -1, last = -1;

  function spacer() {
    const tr = el("tr", undefined, "pad");
    tr.setAttribute("aria-hidden", "true");
    const td = el("td");
    td.colSpan = COLUMNS.length;
    tr.appendChild(td);
    return tr;
  }

  function show() {
    const query = filter.value.trim().toLowerCase();
    if (query && lowered === null) lowered = functions.map((r) => r[ID].toLowerCase());
    visible = query ? order.filter((i) => lowered[i].includes(query)) : order;
    shown.textContent = query
      ? count(visible.length) + " of " + plural(functions.length, "function")
      : plural(functions.length, "function");
    paint(true);
  }

  function paint(again) {
    if (!rowHeight && visible.length) {
      // From one row's top to the next, borders and all.
      const sample = visible.slice(0, 2).map(rowNode);
      tbody.replaceChildren(...sample);
      const tops = sample.map((tr) => tr.getBoundingClientRect().top);
      rowHeight = (sample.length > 1 ? tops[1] - tops[0] : sample[0].getBoundingClientRect().height) || 27;
    }
    const top = Math.max(0, scroller.scrollTop - thead.offsetHeight);
    const height = scroller.clientHeight || window.innerHeight;
    const from = Math.max(0, Math.floor(top / (rowHeight || 27)) - MARGIN);
    const to = Math.min(visible.length, Math.ceil((top + height) / (rowHeight || 27)) + MARGIN);
    if (!again && from === first && to === last) return;
    first = from;
    last = to;
    padTop.firstChild.style.height = from * rowHeight + "px";
    padBottom.firstChild.style.height = (visible.length - to) * rowHeight + "px";
    const fragment = document.createDocumentFragment();
    fragment.appendChild(padTop);
    for (let k = from; k < to; k++) fragment.appendChild(rowNode(visible[k]));
    fragment.appendChild(padBottom);
    tbody.replaceChildren(fragment);
  }

  // The row of function ``index`` scrolled into view, if the filter shows it.
  function reveal(index) {
    const position = visible.indexOf(index);
    if (position < 0 || !rowHeight) return;
    const top = position * rowHeight, view = scroller.clientHeight - thead.offsetHeight;
    const now = scroller.scrollTop;
    if (top < now || top + rowHeight > now + view) {
      scroller.scrollTop = Math.max(0, top - Math.max(view / 3, 0));
      paint(false);
    }
  }

  // ------------------------------------------------------------ the chosen function

  const callersOf = functions.map(() => []);
  const calleesOf = functions.map(() => []);
  for (const edge of data.edges) {
    callersOf[edge[0]].push(edge);
    if (typeof edge[1] === "number") calleesOf[edge[1]].push(edge);
  }
  const flowsOf = functions.map(() => []);
  for (const flow of data.flows) flowsOf[flow[0]].push(flow);

  function byTime(a, b) {
    return b[3] - a[3] || b[2] - a[2];
  }

  function chart(row) {
    const box = document.getElementById("chart");
    box.replaceChildren();
    const [width, offset, counts, zeros] = row[HIST];
    const drawn = counts.reduce((a, b) => a + b, 0);
    const legend = document.getElementById("legend");
    const marks = QNAMES.map((name, q) => name + " " + duration(row[QS][q])).join(" \u00b7 ");
    let text = "calls by duration, log scale: " + plural(drawn + zeros, "outermost call") + "; " + marks;
    if (zeros) text += "; " + plural(zeros, "call") + " of 0 ns not drawn";
    legend.textContent = text;
    if (!drawn) {
      box.appendChild(el("p", "no call took longer than 0 ns", "none"));
      return;
    }
    const W = 640, H = 244, L = 46, R = 22, T = 44, B = 30;
    const low = Math.floor(offset * Math.log10(width) + 1e-9);
    const high = Math.max(Math.ceil((offset + counts.length) * Math.log10(width) - 1e-9), low + 1);
    const x = (v) => L + (Math.log10(v) - low) / (high - low) * (W - L - R);
    const top = Math.max.apply(null, counts);
    const y = (c) => H - B - c / top * (H - T - B);
    const plot = svg("svg", { viewBox: "0 0 " + W + " " + H, role: "img", "aria-label": "latency histogram" });
    for (let d = low; d <= high; d++) {
      plot.appendChild(svg("line", { x1: x(Math.pow(10, d)), x2: x(Math.pow(10, d)), y1: T - 8, y2: H - B, class: "grid" }));
      plot.appendChild(svg("text", { x: x(Math.pow(10, d)), y: H - B + 16, "text-anchor": "middle" }, powerOfTen(d)));
    }
    for (const c of [0, top]) {
      plot.appendChild(svg("text", { x: L - 6, y: y(c) + 4, "text-anchor": "end" }, count(c)));
    }
    plot.appendChild(svg("text", { x: L - 6, y: T - 10, "text-anchor": "end" }, "calls"));
    counts.forEach((c, k) => {
      if (!c) return;
      const a = Math.pow(width, offset + k), b = Math.pow(width, offset + k + 1);
      const rect = svg("rect", {
        x: x(a), y: y(c), width: Math.max(x(b) - x(a) - 0.6, 0.8), height: Math.max(H - B - y(c), 0.5), class: "bar",
      });
      rect.appendChild(svg("title", {}, duration(a) + " to " + duration(b) + ": " + plural(c, "call")));
      plot.appendChild(rect);
    });
    plot.appendChild(svg("line", { x1: L, x2: W - R, y1: H - B, y2: H - B, class: "axis" }));
    // Quantiles that fall on one spot share a mark; marks close together stack their labels.
    const groups = [];
    QNAMES.forEach((name, q) => {
      const v = row[QS][q];
      if (!(v > 0)) return;
      const last = groups[groups.length - 1];
      if (last && Math.abs(x(v) - x(last.value)) < 1) last.names.push(name);
      else groups.push({ names: [name], value: v });
    });
    // Each label on the first line where it meets no other, right of its mark
    // unless that runs off the chart.
    const ends = [];
    for (const group of groups) {
      const at = x(group.value);
      const text = group.names.join(" = ") + " " + duration(group.value);
      const width = text.length * 6.4;
      const right = at + 3 + width <= W;
      const from = right ? at : at - width - 6;
      let level = ends.findIndex((end) => end < from - 6);
      if (level < 0) level = Math.min(ends.length, 2);
      ends[level] = from + width + 6;
      plot.appendChild(svg("line", { x1: at, x2: at, y1: 14 + 11 * level, y2: H - B, class: "quantile" }));
      plot.appendChild(svg("text", {
        x: right ? at + 3 : at - 3, y: 12 + 11 * level, "text-anchor": right ? "start" : "end", class: "quantile-label",
      }, text));
    }
    box.appendChild(plot);
  }

  function choose(index) {
    if (!(index >= 0 && index < functions.length)) return;
    if (chosen >= 0 && rowNodes[chosen]) rowNodes[chosen].className = "";
    chosen = index;
    rowNode(index).className = "chosen";
    reveal(index);
    const row = functions[index];
    document.getElementById("detail").hidden = false;
    document.getElementById("name").textContent = row[ID];
    const bad = errors(row);
    document.getElementById("facts").textContent = [
      plural(row[CALLS], "call") + (row[OUTER] !== row[CALLS] ? " (" + count(row[OUTER]) + " outermost)" : ""),
      "total " + duration(row[TOTAL]),
      "self " + duration(row[SELF]),
      "mean " + duration(row[MEAN]),
      bad ? plural(bad, "error") : "no errors",
    ].join(" \u00b7 ");
    chart(row);

    const callers = callersOf[index].slice().sort(byTime);
    let called = 0;
    for (const edge of callers) called += edge[2];
    smallTable(document.getElementById("callers"), ["caller", "calls", "time", "of calls"],
      callers.map((edge) => [
        typeof edge[1] === "number" ? cell(link(edge[1])) : cell(edge[1]),
        count(edge[2]), duration(edge[3]), shareBar(edge[2], called),
      ]), "no caller recorded");

    const callees = calleesOf[index].slice().sort(byTime);
    let spent = row[SELF];
    for (const edge of callees) spent += edge[3];
    const rows = callees.map((edge) => [
      cell(link(edge[0])), count(edge[2]), duration(edge[3]), shareBar(edge[3], spent),
    ]);
    if (callees.length) rows.push([cell("(its own code: self time)", "none"), "", duration(row[SELF]), shareBar(row[SELF], spent)]);
    smallTable(document.getElementById("callees"), ["function", "calls", "time", "of time"], rows,
      "no monitored function called");

    smallTable(document.getElementById("flows"), ["flow", "calls", "total", "mean"].concat(QNAMES, ["errors"]),
      flowsOf[index].map((flow) => [
        flow[1], flow[3] === flow[2] ? count(flow[2]) : count(flow[2]) + "/" + count(flow[3]),
        duration(flow[4]), duration(flow[5]),
      ].concat(flow[6].map(duration), [flow[7] ? count(flow[7]) : "-"])), "no flow recorded");

    const exceptions = row[EXC].slice().sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
    smallTable(document.getElementById("exceptions"), ["exception", "calls", "of calls"],
      exceptions.map((pair) => [pair[0], count(pair[1]), percent(pair[1], row[CALLS])]), "none raised");
  }

  function fromHash() {
    const match = /^#f=(\d+)$/.exec(location.hash);
    return match ? Number(match[1]) : -1;
  }

  // ------------------------------------------------------------ start

  header();
  headings();
  sort();
  if (!functions.length) {
    tbody.appendChild(el("tr")).appendChild(el("td", "no monitored calls recorded", "none"));
    shown.textContent = "";
  } else {
    show();
    const wanted = fromHash();
    choose(wanted >= 0 && wanted < functions.length ? wanted : order[0]);
  }
  tbody.addEventListener("click", (event) => {
    const tr = event.target.closest("tr");
    if (tr && tr.dataset.index && !event.target.closest("a")) location.hash = "f=" + tr.dataset.index;
  });
  window.addEventListener("hashchange", () => choose(fromHash()));
  filter.addEventListener("input", () => {
    scroller.scrollTop = 0;
    show();
  });
  let pending = false;
  const repaint = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      paint(false);
    });
  };
  scroller.addEventListener("scroll", repaint, { passive: true });
  window.addEventListener("resize", repaint);
  filter.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && visible.length) location.hash = "f=" + visible[0];
  });
  document.documentElement.dataset.ready = "1";
  if (performance.mark) performance.mark("zel-ready");
})();
