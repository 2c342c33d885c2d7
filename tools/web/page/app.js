// The live page: the site at a glance (counts by state, a row a meter,
// those in trouble first), then a panel per meter, kept current by the
// server's events (one "reading" event per reading, a "status" event a
// second and at each change of a meter's state); nothing is polled and
// nothing is reloaded. Ages move with this browser's clock between events.
// When the server is lost every meter is unknown from then on; the page
// keeps asking again, each time a little later, and picks up by itself
// once it is back.
"use strict";

const WINDOW_SECONDS = 3600;
const RETRY_FIRST_MS = 1000;
const RETRY_MOST_MS = 10000;
const DEFAULT_CHARTS = ["phaseVoltages", "activePower"];

const panels = new Map();  // dataId -> panel
let order = [];            // the meters' dataIds as the site lists them
let view = null;           // the quantities, their groups and the charts, and the states, as served
let english = new Map();
let states = new Map();    // a state's name -> whether it is an outage, its rank (trouble first), its look
let unknown = "unknown";   // the page's own state once it has lost its server
let events = null;
let retryMs = RETRY_FIRST_MS;
let retryTimer = null;
let lostAt = null;         // when the server was lost, on this browser's clock
let serverAhead = 0;       // seconds the server's clock is ahead of this browser's, from the readings' times

function setLink(text, down) {
  const link = document.getElementById("link");
  link.textContent = text;
  link.classList.toggle("down", down);
}

// "07:04:09" of a time bench-host wrote, "2026-12-18 07:04:09".
function clockPart(text) { return text ? text.slice(11) : "–"; }

function stateOf(meter) { return lostAt !== null ? unknown : meter.state; }

function failing(state) { return (states.get(state) || {}).failing === true; }

// The seconds since the meter's latest reading, now.
function ageOf(meter) {
  if (meter.secondsSinceLatest === null || meter.secondsSinceLatest === undefined) return null;
  return meter.secondsSinceLatest + Math.max(0, (Date.now() - meter.receivedAt) / 1000);
}

function ageText(seconds) {
  return seconds === null ? "no reading yet" : durationOf(Math.floor(seconds)) + " ago";
}

// Its values are those of now: its latest poll read it, the device says
// so, and the server is there to tell.
function current(meter) { return lostAt === null && meter.state === "reading" && meter.verdictCurrent; }

// "03:28:28", or "03:28:28 (before the restart)" for an outage that a
// restart of bench-host did not end.
function sinceText(meter, text) {
  return clockPart(text) + (meter.sinceBeforeRestart ? " (before the restart)" : "");
}

// "silent since 03:28:28 · 5 time-outs"
function stateLine(meter) {
  if (lostAt !== null) return unknown + " since " + clockOf(new Date(lostAt)) + ": no contact with bench-host";
  const failures = meter.polls ? " · " + meter.failuresSummary : "";
  switch (meter.state) {
    case "waiting": return "not polled yet";
    case "reading": return "reading since " + clockPart(meter.since);
    case "silent": return "silent since " + sinceText(meter, meter.failingSince) + failures;
    case "backing off":
      return "backing off since " + sinceText(meter, meter.since) + " · no reading since " +
             sinceText(meter, meter.failingSince) + failures;
    case "port error": return "port error since " + sinceText(meter, meter.since) + failures;
  }
  return meter.state;
}

function sinceOf(meter) {
  if (lostAt !== null) return clockOf(new Date(lostAt));
  return sinceText(meter, meter.state === "silent" ? meter.failingSince : meter.since);
}

function titleOf(meter) {
  return meter.port + " · unit " + meter.unit + " · dataId " + meter.dataId + (meter.name ? " · " + meter.name : "");
}

function badge(node, state) {
  node.textContent = state;
  node.className = "badge " + ((states.get(state) || {}).look || "idle");
}

function chartChoice(dataId) {
  try {
    const kept = JSON.parse(localStorage.getItem("charts." + dataId));
    if (Array.isArray(kept)) return new Set(kept);
  } catch (error) { /* none kept */ }
  return new Set(DEFAULT_CHARTS);
}

function keepChoice(panel) {
  try { localStorage.setItem("charts." + panel.meter.dataId, JSON.stringify([...panel.shown])); } catch (error) { /* private mode */ }
}

function chartSize(holder) { return { width: Math.max(holder.clientWidth, 200), height: 170 }; }

// Now on the server's clock, which the charts' times are on.
function serverNow() { return Date.now() / 1000 + serverAhead; }

// A meter in trouble has had no reading since its latest: the stretch the
// charts shade up to now.
function currentGap(panel) {
  const meter = panel.meter;
  if (lostAt === null && !failing(meter.state)) return [];
  const times = panel.series.t;
  const from = times.length ? times[times.length - 1] : meter.sinceEpoch;
  return from === null || from === undefined ? [] : [{ from: from, to: serverNow() }];
}

function drawChart(panel, chart) {
  const holder = element("div", "chart");
  holder.dataset.chart = chart.id;
  const place = [...panel.node.querySelectorAll(".charts .chart")].find(
    (other) => view.charts.findIndex((c) => c.id === other.dataset.chart) > view.charts.indexOf(chart));
  panel.node.querySelector(".charts").insertBefore(holder, place || null);
  const size = chartSize(holder);
  const plot = new uPlot(chartOptions(chart.title, chart.quantities, english, size.width, size.height,
                                      () => currentGap(panel), chartUnit(panel.units, chart.quantities), serverNow),
                         chartData(panel, chart.quantities), holder);
  panel.charts.set(chart.id, { names: chart.quantities, plot, holder });
}

function chartData(panel, names) { return [panel.series.t].concat(names.map((name) => panel.series.columns.get(name))); }

function makePanel(meter) {
  const node = document.getElementById("panel").content.firstElementChild.cloneNode(true);
  node.id = "meter-" + meter.dataId;
  node.dataset.dataId = meter.dataId;
  node.querySelector(".name").textContent = titleOf(meter);
  const cells = new Map();
  const values = node.querySelector(".values");
  for (const group of view.groups) {
    const box = element("div", "group");
    box.appendChild(element("h3", "", group.title));
    const list = element("dl");
    for (const quantity of group.quantities) {
      const term = element("dt", "", quantity.name);
      term.appendChild(element("small", "", quantity.english));
      list.appendChild(term);
      const cell = element("dd");
      cell.appendChild(element("span", "value", "–"));
      cell.appendChild(element("small", "unit", unitLabel(meter.units, quantity.name)));
      cell.dataset.name = quantity.name;
      cells.set(quantity.name, cell);
      list.appendChild(cell);
    }
    box.appendChild(list);
    values.appendChild(box);
  }
  document.getElementById("meters").appendChild(node);
  const columns = new Map();
  for (const chart of view.charts) if (chart.page) for (const name of chart.quantities) columns.set(name, []);
  const panel = { meter, node, cells, charts: new Map(), series: { t: [], columns }, shown: chartChoice(meter.dataId),
                  gapNext: false, units: meter.units || {} };
  const choice = node.querySelector(".choice");
  for (const chart of view.charts.filter((chart) => chart.page)) {
    const button = element("button", "chip", chart.title);
    button.type = "button";
    button.dataset.chart = chart.id;
    button.setAttribute("aria-pressed", panel.shown.has(chart.id));
    button.addEventListener("click", () => {
      if (panel.shown.has(chart.id)) {
        panel.shown.delete(chart.id);
        const drawn = panel.charts.get(chart.id);
        if (drawn) { drawn.plot.destroy(); drawn.holder.remove(); panel.charts.delete(chart.id); }
      } else {
        panel.shown.add(chart.id);
        drawChart(panel, chart);
      }
      button.setAttribute("aria-pressed", panel.shown.has(chart.id));
      keepChoice(panel);
    });
    choice.appendChild(button);
    if (panel.shown.has(chart.id)) drawChart(panel, chart);
  }
  panels.set(meter.dataId, panel);
  new ResizeObserver(() => {
    for (const chart of panel.charts.values()) chart.plot.setSize(chartSize(chart.holder));
  }).observe(node);
  return panel;
}

function showPanel(panel) {
  const meter = panel.meter;
  const state = stateOf(meter);
  panel.node.dataset.state = state;
  badge(panel.node.querySelector(".badge"), state);
  panel.node.querySelector(".state").textContent = stateLine(meter);
  const fresh = current(meter);
  panel.node.classList.toggle("old", !fresh);
  const age = ageOf(meter);
  panel.node.querySelector(".latest").textContent = meter.latestAt === null ? "no reading yet"
    : (fresh ? "latest reading " : "values from ") + clockPart(meter.latestAt) + " (" + ageText(age) + ")";
  // The device's verdict: a healthy meter's is its normal state, its own
  // words on request (a hover); one that says the values are old, in full.
  const verdict = panel.node.querySelector(".verdict");
  verdict.textContent = meter.verdictCurrent ? "the device: values current" : meter.verdict + " · " + meter.verdictMeaning;
  verdict.title = meter.verdict + " · " + meter.verdictMeaning;
  verdict.classList.toggle("bad", !meter.verdictCurrent);
  panel.node.querySelector(".counts").textContent =
    meter.readings + " readings in " + meter.polls + " polls, " + meter.errorsSummary;
}

function showSite() {
  const meters = order.map((dataId) => panels.get(dataId).meter);
  const counts = new Map();
  for (const meter of meters) counts.set(stateOf(meter), (counts.get(stateOf(meter)) || 0) + 1);
  const box = document.getElementById("counts");
  box.replaceChildren(element("span", "total", meters.length + (meters.length === 1 ? " meter" : " meters")));
  const byRank = [...states.keys()].sort((a, b) => states.get(b).rank - states.get(a).rank);
  for (const state of byRank) {
    if (!counts.get(state)) continue;
    const chip = element("span", "badge " + states.get(state).look, counts.get(state) + " " + state);
    chip.dataset.state = state;
    box.appendChild(chip);
  }
  const rank = (meter) => (states.get(stateOf(meter)) || { rank: states.size }).rank;
  const sorted = meters.map((meter, k) => ({ meter, k })).sort((a, b) => rank(a.meter) - rank(b.meter) || a.k - b.k);
  // The panels in the same order: trouble first.
  const main = document.getElementById("meters");
  const wanted = sorted.map(({ meter }) => panels.get(meter.dataId).node);
  if (wanted.some((node, k) => main.children[k] !== node)) main.append(...wanted);
  const body = document.querySelector("#site tbody");
  const rows = sorted.map(({ meter }) => {
    const row = element("tr");
    row.dataset.dataId = meter.dataId;
    const state = element("td");
    const mark = element("span");
    badge(mark, stateOf(meter));
    state.appendChild(mark);
    row.appendChild(state);
    const port = element("td");
    const link = element("a", "", meter.port);
    link.href = "#meter-" + meter.dataId;
    port.appendChild(link);
    row.appendChild(port);
    for (const text of [meter.unit, meter.dataId, meter.name || "", sinceOf(meter), meter.latestAt === null
      ? "–" : ageText(ageOf(meter)), meter.readings + " / " + meter.polls, meter.errorsSummary]) {
      row.appendChild(element("td", "", String(text)));
    }
    row.classList.toggle("old", !current(meter));
    row.addEventListener("click", () => document.getElementById("meter-" + meter.dataId).scrollIntoView());
    return row;
  });
  body.replaceChildren(...rows);
}

function showAll() {
  for (const panel of panels.values()) {
    showPanel(panel);
    runToNow(panel);
  }
  showSite();
}

// A chart whose latest point is behind now is drawn on to now, its gap
// shaded while the meter is in trouble.
function runToNow(panel) {
  const times = panel.series.t;
  const now = serverNow();
  if (times.length && now - times[times.length - 1] < 2) return;
  for (const chart of panel.charts.values()) {
    chart.plot.setScale("x", { min: times.length ? times[0] : now - 60, max: now });
  }
}

function takeStatus(meter) {
  const panel = panels.get(meter.dataId);
  if (!panel) return;
  meter.receivedAt = Date.now();
  // Its next reading comes after a failure: the chart breaks there.
  if (failing(meter.state)) panel.gapNext = true;
  const latest = panel.meter.latest;
  panel.meter = meter;
  if (!meter.latest) meter.latest = latest;
}

function showReading(panel, reading) {
  for (const [name, cell] of panel.cells) cell.firstChild.textContent = inUnit(panel.units, name, reading[name]);
}

function redraw(panel) {
  for (const chart of panel.charts.values()) chart.plot.setData(chartData(panel, chart.names));
}

function addPoint(panel, reading, second) {
  const series = panel.series, times = series.t;
  const last = times.length ? times[times.length - 1] : null;
  if (last !== null && last > second) return;  // older than what the chart holds
  if (last === second) {
    // The same second: the latest reading of it.
    for (const [name, column] of series.columns) column[times.length - 1] = scaled(panel.units, name, reading[name]);
  } else {
    if (panel.gapNext && last !== null && last + 1 < second) {
      times.push(last + 1);
      for (const column of series.columns.values()) column.push(null);
    }
    times.push(second);
    for (const [name, column] of series.columns) column.push(scaled(panel.units, name, reading[name]));
  }
  panel.gapNext = false;
  while (times.length && times[0] <= second - WINDOW_SECONDS) {
    times.shift();
    for (const column of series.columns.values()) column.shift();
  }
  redraw(panel);
}

function showSeries(panel, served) {
  // In place: the charts hold these arrays.
  panel.series.t.splice(0, Infinity, ...served.t);
  for (const [name, column] of panel.series.columns) {
    column.splice(0, Infinity, ...served[name].map((value) => scaled(panel.units, name, value)));
  }
  panel.gapNext = false;
  redraw(panel);
}

async function fetched(path) {
  const answer = await fetch(path);
  if (!answer.ok) {
    let why = String(answer.status);
    try { why = (await answer.json()).error || why; } catch (error) { /* not JSON */ }
    throw new Error(why);
  }
  return answer.json();
}

// The meters and their charts as the server has them now. The event
// stream is open before the charts are asked for, and its readings are
// held until then, so that no reading falls between the two.
async function resync(held) {
  if (!view) {
    view = await fetched("/api/quantities");
    english = meanings(view);
    states = new Map(view.states.concat([view.unknownState]).map((state) => [state.name, state]));
    unknown = view.unknownState.name;
    const site = await fetched("/api/site");
    if (site.history) stored.enable();
  }
  const meters = await fetched("/api/meters");
  const now = Date.now();
  for (const meter of meters) {
    meter.receivedAt = now;
    const panel = panels.get(meter.dataId) || makePanel(meter);
    panel.meter = meter;
    panel.units = meter.units || {};
    for (const [name, cell] of panel.cells) cell.lastChild.textContent = unitLabel(panel.units, name);
    if (meter.latest) showReading(panel, meter.latest);
    showSeries(panel, await fetched("/api/meters/" + meter.dataId + "/series"));
  }
  order = meters.map((meter) => meter.dataId);
  stored.meters(meters);
  lostAt = null;
  for (const event of held.splice(0)) onReading(event);
  showAll();
}

function onReading(event) {
  const envelope = JSON.parse(event.data);
  const panel = panels.get(envelope.dataId);
  if (!panel) return;
  showReading(panel, envelope.reading);
  // The event's id: when it was read, on the server's clock.
  const second = Number(event.lastEventId) || Math.floor(Date.now() / 1000);
  serverAhead = second + 0.5 - Date.now() / 1000;
  addPoint(panel, envelope.reading, second);
  const meter = panel.meter;
  meter.latest = envelope.reading;
  meter.secondsSinceLatest = 0;
  meter.receivedAt = Date.now();
}

function lose(why, retrying) {
  if (lostAt === null) lostAt = Date.now();
  setLink(why, true);
  if (!retrying) showAll();
}

function retryLater(why) {
  lose(why + "; trying again in " + Math.round(retryMs / 1000) + " s…", false);
  if (retryTimer) return;
  retryTimer = setTimeout(() => { retryTimer = null; listen(); }, retryMs);
  retryMs = Math.min(retryMs * 2, RETRY_MOST_MS);
}

function listen() {
  if (events) events.close();
  const held = [];
  let ready = false;
  events = new EventSource("/events");
  const mine = events;
  events.onopen = () => {
    resync(held).then(() => {
      if (events !== mine) return;
      ready = true;
      retryMs = RETRY_FIRST_MS;
      setLink("live", false);
    }).catch((error) => { if (events === mine) { events.close(); retryLater("cannot load the meters (" + error.message + ")"); } });
  };
  // The browser tries again by itself after a lost connection, but not
  // after a refusal (a 503 when every connection is taken): then the page
  // does, with a growing pause.
  events.onerror = () => {
    ready = false;
    if (events.readyState === EventSource.CLOSED) retryLater("no contact with bench-host");
    else lose("no contact with bench-host since " + clockOf(new Date(lostAt || Date.now())) + ", retrying…", false);
  };
  events.addEventListener("reading", (event) => { if (ready) onReading(event); else held.push(event); });
  events.addEventListener("status", (event) => {
    if (!ready) return;
    for (const meter of JSON.parse(event.data)) takeStatus(meter);
    showAll();
  });
}

// A stored period of a meter, with --history: drawn with its outages
// shaded, listed below, and downloadable as CSV.
const stored = (() => {
  const section = document.getElementById("stored");
  const form = document.getElementById("period");
  const meterSelect = document.getElementById("stored-meter");
  const spanSelect = document.getElementById("stored-span");
  const chartSelect = document.getElementById("stored-chart");
  let plot = null;
  let outages = [];

  function query() {
    const params = new URLSearchParams({ dataId: meterSelect.value });
    const now = new Date();
    if (spanSelect.value === "hour") {
      params.set("since", localTimeOf(new Date(now.getTime() - 3600 * 1000)));
    } else if (spanSelect.value === "today") {
      params.set("since", localTimeOf(new Date(now.getFullYear(), now.getMonth(), now.getDate())));
    } else {
      const from = document.getElementById("stored-from").value, to = document.getElementById("stored-to").value;
      if (from) params.set("since", from.replace("T", " "));
      if (to) params.set("until", to.replace("T", " "));
    }
    return params.toString();
  }

  function showOutages(list) {
    const table = document.getElementById("stored-outages");
    table.hidden = list.length === 0;
    table.tBodies[0].replaceChildren(...list.map((outage) => {
      const row = element("tr");
      for (const text of outageCells(outage, (seconds) => localTimeOf(new Date(seconds * 1000)))) {
        row.appendChild(element("td", "", String(text)));
      }
      return row;
    }));
  }

  async function show() {
    const asked = query();
    document.getElementById("stored-csv").href = "/api/history.csv?" + asked + "&units=1";
    const facts = document.getElementById("stored-facts");
    facts.textContent = "loading…";
    try {
      const [series, list] = await Promise.all([fetched("/api/history/series?" + asked),
                                                fetched("/api/outages?" + asked)]);
      outages = list.map(outageSpan);
      const chart = view.charts.find((c) => c.id === chartSelect.value);
      const holder = document.getElementById("stored-plot");
      if (plot) plot.destroy();
      const units = (panels.get(Number(meterSelect.value)) || {}).units || {};
      const data = [series.charts.t].concat(chart.quantities.map(
        (name) => series.charts[name].map((value) => scaled(units, name, value))));
      plot = new uPlot(chartOptions(chart.title, chart.quantities, english, Math.max(holder.clientWidth, 300), 220,
                                    () => outages, chartUnit(units, chart.quantities)), data, holder);
      const availability = series.availability === undefined ? "" : "; " + availabilityText(series);
      facts.textContent = series.readings + " stored readings" + availability + "; " + list.length +
                          (list.length === 1 ? " outage" : " outages") +
                          (series.reduced ? "; drawn from the least and the greatest of each stretch of time" : "") +
                          (series.minutes ? "; " + minutesText(series) : "");
      showOutages(list);
    } catch (error) {
      facts.textContent = "cannot show the stored readings: " + error.message;
    }
  }

  return {
    enable() {
      section.hidden = false;
      for (const chart of view.charts.filter((chart) => chart.report)) {
        const option = element("option", "", chart.title);
        option.value = chart.id;
        chartSelect.appendChild(option);
      }
      const keptSpan = localStorage.getItem("storedSpan");
      if (keptSpan) spanSelect.value = keptSpan;
      document.getElementById("stored-custom").hidden = spanSelect.value !== "span";
      spanSelect.addEventListener("change", () => {
        document.getElementById("stored-custom").hidden = spanSelect.value !== "span";
        try { localStorage.setItem("storedSpan", spanSelect.value); } catch (error) { /* private mode */ }
      });
      form.addEventListener("submit", (event) => { event.preventDefault(); show(); });
      new ResizeObserver(() => {
        const holder = document.getElementById("stored-plot");
        if (plot) plot.setSize({ width: Math.max(holder.clientWidth, 300), height: 220 });
      }).observe(section);
    },
    meters(meters) {
      if (section.hidden || meterSelect.options.length) return;
      for (const meter of meters) {
        const option = element("option", "", titleOf(meter));
        option.value = meter.dataId;
        meterSelect.appendChild(option);
      }
      document.getElementById("stored-csv").href = "/api/history.csv?" + query() + "&units=1";
    },
    show,
  };
})();

// Ages move between events.
setInterval(() => { if (panels.size) showAll(); }, 1000);

// For the browser test (tests/web/page_test.py) only.
window.testHooks = {
  chartPoints: (dataId) => { const panel = panels.get(dataId); return panel ? panel.series.t.length : 0; },
  chartBreaks: (dataId) => {
    const panel = panels.get(dataId);
    return panel ? [...panel.series.columns.values()][0].filter((value) => value === null).length : 0;
  },
  storedOutages: () => document.querySelectorAll("#stored-outages tbody tr").length,
  // Where a panel's charts end, and whether they shade a gap up to there.
  chartEnd: (dataId) => {
    const panel = panels.get(dataId);
    const drawn = panel && [...panel.charts.values()][0];
    const times = panel ? panel.series.t : [];
    return drawn ? { max: drawn.plot.scales.x.max, now: serverNow(), last: times[times.length - 1],
                     gaps: currentGap(panel).length } : null;
  },
};

listen();
