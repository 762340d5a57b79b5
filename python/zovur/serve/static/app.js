// The archive's page: a search form, a timeline, results and a record view,
// all from the JSON API of the same server. Text from the archive goes into
// the page as text nodes; the one exception is a record's HTML, which the
// server renders from Markdown with raw HTML escaped.
"use strict";

const FIELDS = ["q", "mode", "date_from", "date_to", "type", "bias", "asset", "k", "one_per_date"];
const SVG = "http://www.w3.org/2000/svg";
const state = { days: [], hits: [], record: null };

const $ = (id) => document.getElementById(id);

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "class") node.className = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  return node;
}

async function api(path, params = {}) {
  const query = new URLSearchParams(params).toString();
  const response = await fetch(path + (query ? "?" + query : ""), { headers: { accept: "application/json" } });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) {
    const error = body.error || { message: response.statusText };
    throw new Error(error.message);
  }
  return body;
}

function formParams() {
  const params = {};
  for (const name of FIELDS) {
    const input = $(name);
    if (input.type === "checkbox") {
      if (input.checked) params[name] = "true";
    } else if (input.value.trim() !== "") {
      params[name] = input.value.trim();
    }
  }
  if (params.mode === "hybrid") delete params.mode;
  if (params.k === "10") delete params.k;
  return params;
}

// Fills the form from the page's address; returns what it cannot take (a
// parameter given twice, or a date no calendar has, which a date field
// would silently drop), or "" when it took everything.
function fillForm(params) {
  for (const name of FIELDS) {
    const input = $(name);
    const values = params.getAll(name);
    if (!values.length) continue;
    if (values.length > 1) return `${name} is given more than once in the address`;
    if (input.type === "checkbox") input.checked = values[0] === "true";
    else input.value = values[0];
    if (input.type === "date" && input.value !== values[0]) {
      input.value = "";
      return `${name} in the address is not a date (YYYY-MM-DD): ${values[0]}`;
    }
  }
  return "";
}

function fmt(value, digits = 3) {
  return value === null || value === undefined ? "–" : Number(value).toFixed(digits);
}

function money(value) {
  return value === null || value === undefined ? "–" : "$" + Number(value).toLocaleString("en-US", {
    minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

function biasBadge(bias) {
  const name = (bias || "").toLowerCase();
  return el("span", { class: "bias " + (name || "none") }, name || "no bias");
}

// -- header and form ----------------------------------------------------------------

async function loadStats() {
  const s = await api("/api/stats");
  $("archive-name").textContent = s.name;
  document.title = "zovur: " + s.name;
  const span = s.first_date ? `${s.first_date} to ${s.last_date}` : "no dates";
  const how = s.encoder ? `meaning by ${s.encoder} and words` : "words only (no encoder)";
  $("stats").textContent = `${s.documents} documents in ${s.passages} passages · ${span} · ${how}`;
  for (const type of s.types) $("type").append(el("option", { value: type }, type.replace(/_/g, " ")));
}

// -- timeline -----------------------------------------------------------------------

function drawTimeline() {
  const box = $("timeline");
  box.replaceChildren();
  const days = state.days;
  if (!days.length) {
    box.append(el("p", { class: "empty" }, "No journals to draw."));
    return;
  }
  const W = Math.max(box.clientWidth, 320), H = 124;
  const m = { l: 64, r: 14, t: 8, b: 22 };
  const time = (d) => Date.parse(d + "T00:00:00Z");
  const t0 = time(days[0].date), t1 = Math.max(time(days[days.length - 1].date), t0 + 864e5);
  const x = (d) => m.l + (time(d) - t0) / (t1 - t0) * (W - m.l - m.r);
  const golds = days.filter((d) => d.gold_price !== null).map((d) => d.gold_price);
  const g0 = golds.length ? Math.min(...golds) : 0, g1 = golds.length ? Math.max(...golds) : 1;
  const pad = (g1 - g0) * 0.08 || 1;
  const top = m.t, bottom = H - m.b - 16;
  const y = (g) => bottom - (g - (g0 - pad)) / ((g1 + pad) - (g0 - pad)) * (bottom - top);

  const chart = svg("svg", { width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
    "aria-label": `Bias and gold per journal day, ${days[0].date} to ${days[days.length - 1].date}` });

  // The filtered date range, shaded.
  const from = $("date_from").value, to = $("date_to").value;
  if (from || to) {
    const a = Math.max(m.l, from ? x(from) : m.l), b = Math.min(W - m.r, to ? x(to) : W - m.r);
    if (b > a) chart.append(svg("rect", { x: a, y: top, width: b - a, height: H - m.b - top, class: "range" }));
  }
  // Gold axis: its low and high.
  for (const g of [g0, g1]) {
    chart.append(svg("line", { x1: m.l - 4, x2: W - m.r, y1: y(g), y2: y(g), class: "grid" }));
    const label = svg("text", { x: m.l - 8, y: y(g) + 4, class: "axis", "text-anchor": "end" });
    label.textContent = money(g).replace(".00", "");
    chart.append(label);
  }
  // Months along the bottom.
  const first = new Date(t0);
  for (let d = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth(), 1)); d.getTime() <= t1;
    d.setUTCMonth(d.getUTCMonth() + 1)) {
    if (d.getTime() < t0) continue;
    const at = x(d.toISOString().slice(0, 10));
    chart.append(svg("line", { x1: at, x2: at, y1: top, y2: H - m.b + 2, class: "grid" }));
    const label = svg("text", { x: at + 3, y: H - 6, class: "axis" });
    label.textContent = d.toLocaleString("en-US", { month: "short", year: "numeric", timeZone: "UTC" });
    chart.append(label);
  }
  // Bias: one mark per journal day.
  const step = (W - m.l - m.r) / Math.max(1, (t1 - t0) / 864e5);
  for (const day of days) {
    const mark = svg("rect", { x: x(day.date) - Math.max(1.5, step / 2 - 0.5), y: H - m.b - 10,
      width: Math.max(3, step - 1), height: 10, class: "bias-mark " + (day.bias || "none").toLowerCase() });
    const title = svg("title");
    title.textContent = `${day.date}: ${(day.bias || "no bias").toLowerCase()}, gold ${money(day.gold_price)}`;
    mark.append(title);
    mark.addEventListener("click", () => { location.hash = "record-" + day.id; });
    chart.append(mark);
  }
  // Gold per day.
  const points = days.filter((d) => d.gold_price !== null).map((d) => `${x(d.date)},${y(d.gold_price)}`);
  chart.append(svg("polyline", { points: points.join(" "), class: "gold" }));
  // The current hits: on the gold line on a journal day, on the bias strip otherwise.
  const gold = new Map(days.map((d) => [d.date, d.gold_price]));
  for (const hit of state.hits) {
    if (!hit.date) continue;
    const g = gold.get(hit.date);
    const link = svg("a", { href: "#record-" + hit.id, class: "hit-mark" });
    const title = svg("title");
    title.textContent = `#${hit.rank} ${hit.date}: ${hit.title}`;
    link.append(title, svg("circle", { cx: x(hit.date), cy: g !== null && g !== undefined ? y(g) : H - m.b - 5,
      r: 5 }));
    chart.append(link);
  }
  box.append(chart);
}

async function loadTimeline() {
  state.days = (await api("/api/timeline")).days;
  drawTimeline();
}

// -- search -------------------------------------------------------------------------

function passageNode(passage) {
  const p = el("p", { class: "passage" });
  if (passage.count > 1) {
    p.append(el("span", { class: "where" }, `passage ${passage.index + 1} of ${passage.count}`));
  }
  const runs = passage.segments.slice();
  // A passage that opens its section starts with the heading's Markdown: show the heading as one.
  const opening = runs.length && !runs[0].mark ? /^#{1,6} ([^\n]*)\n+/.exec(runs[0].text) : null;
  if (opening) {
    p.append(el("span", { class: "heading" }, opening[1]));
    runs[0] = { text: runs[0].text.slice(opening[0].length), mark: false };
  }
  for (const run of runs) p.append(run.mark ? el("mark", {}, run.text) : run.text);
  return p;
}

function hitNode(hit) {
  const scores = [`score ${fmt(hit.score)}`];
  if (hit.vector_score !== null) scores.push(`meaning ${fmt(hit.vector_score)}`);
  if (hit.words_score !== null) scores.push(`words ${fmt(hit.words_score, 2)}`);
  return el("li", { class: "hit", "data-id": String(hit.id) },
    el("a", { href: "#record-" + hit.id, class: "title" }, hit.title),
    el("div", { class: "meta" },
      el("span", { class: "date" }, hit.date || "undated"), " ",
      el("span", { class: "type" }, hit.type.replace(/_/g, " ")), " ", biasBadge(hit.bias), " ",
      el("span", { class: "scores" }, scores.join(" · "))),
    passageNode(hit.passage));
}

async function search(event) {
  if (event) event.preventDefault();
  const params = formParams();
  const url = new URL(location.href);
  url.search = new URLSearchParams(params).toString();
  history.replaceState(null, "", url);
  if (!params.q) return;
  $("status").textContent = "Searching…";
  try {
    const found = await api("/api/search", params);
    state.hits = found.hits;
    const list = $("results");
    list.replaceChildren(...found.hits.map(hitNode));
    const how = found.mode === found.asked_mode ? found.mode : `${found.mode} (${found.note})`;
    $("status").textContent = found.hits.length
      ? `${found.hits.length} document${found.hits.length === 1 ? "" : "s"} by ${how}`
      : `No document answers by ${how} with these filters.`;
  } catch (error) {
    state.hits = [];
    $("results").replaceChildren();
    $("status").textContent = "Error: " + error.message;
  }
  drawTimeline();
}

// -- a record -----------------------------------------------------------------------

function figuresNode(figures) {
  const names = { gold_price: "Gold", silver_price: "Silver", gsr: "GSR", dxy: "DXY", vix: "VIX", yield_10y: "10Y" };
  const list = el("dl", { class: "figures" });
  for (const [key, label] of Object.entries(names)) {
    if (figures[key] === null || figures[key] === undefined) continue;
    const value = key.endsWith("_price") ? money(figures[key]) : fmt(figures[key], 2);
    list.append(el("div", {}, el("dt", {}, label), el("dd", {}, value)));
  }
  return list;
}

async function openRecord(id) {
  const view = $("record");
  view.replaceChildren(el("p", { class: "empty" }, "Loading…"));
  let r;
  try {
    r = await api("/api/records/" + encodeURIComponent(id));
  } catch (error) {
    view.replaceChildren(el("p", { class: "error" }, "Error: " + error.message));
    return;
  }
  state.record = r;
  for (const item of document.querySelectorAll(".hit.open")) item.classList.remove("open");
  for (const item of document.querySelectorAll(`.hit[data-id="${r.id}"]`)) item.classList.add("open");
  const head = el("header", {},
    el("h2", {}, r.title),
    el("div", { class: "meta" }, el("span", { class: "date" }, r.date || "undated"), " ",
      el("span", { class: "type" }, r.type.replace(/_/g, " ")), " ", biasBadge(r.bias), " ",
      el("a", { href: r.file, class: "file", target: "_blank", rel: "noopener" }, r.file_name)),
    figuresNode(r.figures));
  const body = el("div", { class: "markdown" });
  if (r.type === "chart") {
    body.append(el("img", { src: r.file, alt: r.title }));
  } else {
    body.innerHTML = r.html; // rendered by the server with raw HTML escaped
    if (r.cut) body.append(el("p", { class: "note" }, "The document is long: its beginning is shown."));
  }
  // Beside the text: its charts and, for a journal, the days like it.
  const aside = el("aside");
  if (r.charts.length) {
    const charts = el("section", { class: "charts" }, el("h3", {}, "Charts"));
    for (const chart of r.charts) {
      charts.append(el("a", { href: "#record-" + chart.id, title: chart.title },
        el("img", { src: chart.file, alt: chart.title })));
    }
    aside.append(charts);
  }
  if (r.type === "journal") {
    const days = el("ol", { class: "neighbours" });
    for (const hit of r.neighbours) {
      days.append(el("li", {}, el("a", { href: "#record-" + hit.id }, hit.date), " ", biasBadge(hit.bias), " ",
        el("span", { class: "scores", title: "gold, and how alike (cosine)" },
          `${money(hit.figures.gold_price).replace(/\.\d\d$/, "")} · ${fmt(hit.score, 2)}`)));
    }
    aside.append(el("section", { class: "like" }, el("h3", {}, "Days like this"),
      r.neighbours.length ? days : el("p", { class: "empty" }, "No other day to compare.")));
  }
  const parts = [head, aside.childElementCount ? el("div", { class: "record-body" }, body, aside) : body];
  view.replaceChildren(...parts);
  view.scrollTop = 0;
  view.focus({ preventScroll: true });
}

function route() {
  const found = /^#record-(\d+)$/.exec(location.hash);
  if (found) openRecord(found[1]);
}

// -- start --------------------------------------------------------------------------

document.addEventListener("DOMContentLoaded", async () => {
  $("search").addEventListener("submit", search);
  for (const name of ["date_from", "date_to"]) $(name).addEventListener("change", drawTimeline);
  window.addEventListener("hashchange", route);
  window.addEventListener("resize", drawTimeline);
  document.addEventListener("keydown", (event) => {
    const typing = /^(INPUT|SELECT|TEXTAREA)$/.test(document.activeElement.tagName);
    if (event.key === "/" && !typing) {
      event.preventDefault();
      $("q").focus();
    }
  });
  try {
    await Promise.all([loadStats(), loadTimeline()]);
  } catch (error) {
    $("stats").textContent = "Error: " + error.message;
  }
  const params = new URLSearchParams(location.search);
  const refused = fillForm(params);
  if (refused) $("status").textContent = "Error: " + refused;
  else if (params.get("q")) await search();
  drawTimeline();
  route();
  document.body.dataset.ready = "true";
});
