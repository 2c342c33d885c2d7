// The live page: a panel per meter, kept current by the server's events
// (one "reading" event per reading, a "status" event a second); nothing is
// polled and nothing is reloaded.
"use strict";

const CHARTS = [
  ["Phase voltages", ["A相相电压", "B相相电压", "C相相电压"]],
  ["Currents", ["A相电流测量", "B相电流测量", "C相电流测量"]],
  ["Total active power", ["合相有功功率测量"]],
];
const WINDOW_SECONDS = 3600;

const panels = new Map();  // dataId -> panel

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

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

function makePanel(meter) {
  const node = document.getElementById("panel").content.firstElementChild.cloneNode(true);
  node.dataset.dataId = meter.dataId;
  node.querySelector(".name").textContent = meter.port + " · unit " + meter.unit + " · dataId " + meter.dataId;
  const cells = new Map();
  const values = node.querySelector(".values");
  for (const [title, names] of QUANTITY_GROUPS) {
    const group = element("div", "group");
    group.appendChild(element("h3", "", title));
    const list = element("dl");
    for (const name of names) {
      list.appendChild(element("dt", "", name));
      const cell = element("dd", "", "–");
      cell.dataset.name = name;
      cells.set(name, cell);
      list.appendChild(cell);
    }
    group.appendChild(list);
    values.appendChild(group);
  }
  document.getElementById("meters").appendChild(node);
  const charts = CHARTS.map(([title, names]) => {
    const holder = element("div", "chart");
    node.querySelector(".charts").appendChild(holder);
    const data = [[]].concat(names.map(() => []));
    const plot = new uPlot(chartOptions(title, names, Math.max(holder.clientWidth, 200), 170), data, holder);
    return { names, data, plot, holder };
  });
  const panel = { meter, node, cells, charts, latestTime: "" };
  node.chartPoints = () => charts[0].data[0].length;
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
  panel.latestTime = reading["更新时间"] || "";
}

function addPoint(panel, reading, second) {
  for (const chart of panel.charts) {
    const times = chart.data[0];
    if (times.length && times[times.length - 1] >= second) {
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

async function load() {
  const meters = await (await fetch("/api/meters")).json();
  for (const meter of meters) {
    const panel = makePanel(meter);
    showStatus(panel, meter);
    if (meter.latest) showReading(panel, meter.latest);
    const series = await (await fetch("/api/meters/" + meter.dataId + "/series")).json();
    for (const chart of panel.charts) {
      chart.data[0] = series.t.slice();
      chart.names.forEach((name, k) => { chart.data[k + 1] = series[name].slice(); });
      chart.plot.setData(chart.data);
    }
  }
  listen();
}

function listen() {
  const link = document.getElementById("link");
  const events = new EventSource("/events");
  events.onopen = () => { link.textContent = "live"; link.classList.remove("down"); };
  events.onerror = () => { link.textContent = "connection lost, retrying…"; link.classList.add("down"); };
  events.addEventListener("reading", (event) => {
    const envelope = JSON.parse(event.data);
    const panel = panels.get(envelope.dataId);
    if (!panel) return;
    showReading(panel, envelope.reading);
    // The event's id: when it was read, on the server's clock.
    addPoint(panel, envelope.reading, Number(event.lastEventId) || Math.floor(Date.now() / 1000));
  });
  events.addEventListener("status", (event) => {
    for (const meter of JSON.parse(event.data)) {
      const panel = panels.get(meter.dataId);
      if (panel) showStatus(panel, meter);
    }
  });
}

load().catch((error) => {
  const link = document.getElementById("link");
  link.textContent = "cannot load the meters: " + error;
  link.classList.add("down");
});
