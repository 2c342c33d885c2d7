// The live page: a panel per meter, kept current by the server's events
// (one "reading" event per reading, a "status" event a second); nothing is
// polled and nothing is reloaded. When the server is lost, or refuses the
// page for a while, the page keeps asking again, each time a little later,
// and picks up by itself once it is back.
"use strict";

const WINDOW_SECONDS = 3600;
const RETRY_FIRST_MS = 1000;
const RETRY_MOST_MS = 10000;

const panels = new Map();  // dataId -> panel
let view = null;           // the quantities, their groups and the charts, as served
let english = new Map();
let events = null;
let retryMs = RETRY_FIRST_MS;
let retryTimer = null;

function errorsText(errors) {
  const parts = Object.entries(errors || {}).filter(([, count]) => count > 0).map(([kind, count]) => count + " " + kind);
  return parts.length ? parts.join(", ") : "no errors";
}

function ageText(seconds) {
  if (seconds === null || seconds === undefined) return "no reading yet";
  if (seconds < 120) return seconds + " s ago";
  if (seconds < 7200) return Math.round(seconds / 60) + " min ago";
  return Math.round(seconds / 3600) + " h ago";
}

function setLink(text, down) {
  const link = document.getElementById("link");
  link.textContent = text;
  link.classList.toggle("down", down);
}

function makePanel(meter) {
  const node = document.getElementById("panel").content.firstElementChild.cloneNode(true);
  node.dataset.dataId = meter.dataId;
  node.querySelector(".name").textContent = meter.port + " · unit " + meter.unit + " · dataId " + meter.dataId;
  const cells = new Map();
  const values = node.querySelector(".values");
  for (const group of view.groups) {
    const box = element("div", "group");
    box.appendChild(element("h3", "", group.title));
    const list = element("dl");
    for (const quantity of group.quantities) {
      list.appendChild(element("dt", "", quantity.name));
      const cell = element("dd", "", "–");
      cell.dataset.name = quantity.name;
      cells.set(quantity.name, cell);
      list.appendChild(cell);
    }
    box.appendChild(list);
    values.appendChild(box);
  }
  document.getElementById("meters").appendChild(node);
  const charts = view.charts.filter((chart) => chart.page).map((chart) => {
    const holder = element("div", "chart");
    node.querySelector(".charts").appendChild(holder);
    const names = chart.quantities;
    const data = [[]].concat(names.map(() => []));
    const plot = new uPlot(chartOptions(chart.title, names, english, Math.max(holder.clientWidth, 200), 170), data,
                           holder);
    return { names, data, plot, holder };
  });
  const panel = { meter, node, cells, charts };
  panels.set(meter.dataId, panel);
  new ResizeObserver(() => {
    for (const chart of charts) chart.plot.setSize({ width: Math.max(chart.holder.clientWidth, 200), height: 170 });
  }).observe(node);
  return panel;
}

function showStatus(panel, meter) {
  const stale = meter.verdict !== "ready" || (meter.lastPoll !== null && meter.lastPoll !== "reading") ||
                meter.backingOff;
  panel.node.classList.toggle("stale", stale);
  const verdict = panel.node.querySelector(".verdict");
  verdict.textContent = meter.verdict + (meter.backingOff ? " · backing off" : "");
  verdict.classList.toggle("bad", meter.verdict !== "ready" || meter.backingOff);
  const latest = meter.latestAt === null ? "no reading yet"
    : "latest reading " + meter.latestAt + " (" + ageText(meter.secondsSinceLatest) + ")";
  panel.node.querySelector(".latest").textContent =
    latest + (meter.lastPoll && meter.lastPoll !== "reading" ? " · last poll: " + meter.lastPoll : "");
  panel.node.querySelector(".counts").textContent =
    meter.readings + " readings in " + meter.polls + " polls, " + errorsText(meter.errors);
}

function showReading(panel, reading) {
  for (const [name, cell] of panel.cells) cell.textContent = shown(reading[name]);
}

function addPoint(panel, reading, second) {
  for (const chart of panel.charts) {
    const times = chart.data[0];
    if (times.length && times[times.length - 1] > second) continue;  // older than what the chart holds
    if (times.length && times[times.length - 1] === second) {
      // The same second: the device's same reading.
      chart.names.forEach((name, k) => { chart.data[k + 1][times.length - 1] = reading[name]; });
    } else {
      times.push(second);
      chart.names.forEach((name, k) => chart.data[k + 1].push(reading[name]));
    }
    while (times.length && times[0] <= second - WINDOW_SECONDS) chart.data.forEach((column) => column.shift());
    chart.plot.setData(chart.data);
  }
}

function showSeries(panel, series) {
  for (const chart of panel.charts) {
    chart.data[0] = series.t.slice();
    chart.names.forEach((name, k) => { chart.data[k + 1] = series[name].slice(); });
    chart.plot.setData(chart.data);
  }
}

async function fetched(path) {
  const answer = await fetch(path);
  if (!answer.ok) throw new Error(path + ": " + answer.status);
  return answer.json();
}

// The meters and their charts as the server has them now. The event
// stream is open before the charts are asked for, and its readings are
// held until then, so that no reading falls between the two.
async function resync(held) {
  if (!view) {
    view = await fetched("/api/quantities");
    english = meanings(view);
  }
  const meters = await fetched("/api/meters");
  for (const meter of meters) {
    const panel = panels.get(meter.dataId) || makePanel(meter);
    showStatus(panel, meter);
    if (meter.latest) showReading(panel, meter.latest);
    showSeries(panel, await fetched("/api/meters/" + meter.dataId + "/series"));
  }
  for (const event of held.splice(0)) onReading(event);
}

function onReading(event) {
  const envelope = JSON.parse(event.data);
  const panel = panels.get(envelope.dataId);
  if (!panel) return;
  showReading(panel, envelope.reading);
  // The event's id: when it was read, on the server's clock.
  addPoint(panel, envelope.reading, Number(event.lastEventId) || Math.floor(Date.now() / 1000));
}

function retryLater(why) {
  setLink(why + "; trying again in " + Math.round(retryMs / 1000) + " s…", true);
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
    else setLink("no contact with bench-host, retrying…", true);
  };
  events.addEventListener("reading", (event) => { if (ready) onReading(event); else held.push(event); });
  events.addEventListener("status", (event) => {
    for (const meter of JSON.parse(event.data)) {
      const panel = panels.get(meter.dataId);
      if (panel) showStatus(panel, meter);
    }
  });
}

// For the browser test (tests/web/page_test.py) only: points on a
// meter's first chart.
window.testHooks = {
  chartPoints: (dataId) => { const panel = panels.get(dataId); return panel ? panel.charts[0].data[0].length : 0; },
};

listen();
