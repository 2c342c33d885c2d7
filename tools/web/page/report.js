// A stored history, drawn from the data inlined in REPORT.
"use strict";

const REPORT_CHARTS = [
  ["Phase voltages", ["A相相电压", "B相相电压", "C相相电压"]],
  ["Currents", ["A相电流测量", "B相电流测量", "C相电流测量"]],
  ["Total active power", ["合相有功功率测量"]],
  ["Active energy", ["有功电能测量"]],
];

function cell(tag, text, className) {
  const node = document.createElement(tag);
  node.textContent = text;
  if (className) node.className = className;
  return node;
}

function localTime(seconds) {
  return seconds === null ? "–" : new Date(seconds * 1000).toLocaleString();
}

function drawMeter(meter) {
  const section = cell("section", "", "meter");
  section.appendChild(cell("h2", meter.port ? meter.port + " · unit " + meter.unit + " · dataId " + meter.dataId
                                            : "dataId " + meter.dataId));
  section.appendChild(cell("p", meter.readings + " readings from " + localTime(meter.first) + " to " +
                                localTime(meter.last) +
                                (meter.reduced ? "; the charts show the least and the greatest value of every " +
                                                 "stretch of " + REPORT.buckets + " across the span" : ""),
                           "facts"));
  const charts = cell("div", "", "charts");
  section.appendChild(charts);
  const table = document.createElement("table");
  const head = table.createTHead().insertRow();
  for (const title of ["quantity", "minimum", "mean", "maximum"]) head.appendChild(cell("th", title));
  const rows = new Map(meter.table.map((row) => [row.name, row]));
  const body = table.createTBody();
  for (const [group, names] of QUANTITY_GROUPS) {
    const heading = body.insertRow();
    const title = cell("th", group, "group");
    title.colSpan = 4;
    heading.appendChild(title);
    for (const name of names) {
      const row = rows.get(name);
      const line = body.insertRow();
      line.appendChild(cell("td", name));
      for (const value of [row.min, row.mean, row.max]) line.appendChild(cell("td", shown(value), "number"));
    }
  }
  section.appendChild(table);
  document.getElementById("meters").appendChild(section);
  for (const [title, names] of REPORT_CHARTS) {
    const holder = cell("div", "", "chart");
    charts.appendChild(holder);
    const data = [meter.charts.t].concat(names.map((name) => meter.charts[name]));
    new uPlot(chartOptions(title, names, Math.max(holder.clientWidth, 300), 200), data, holder);
  }
}

document.getElementById("span").textContent = REPORT.title;
REPORT.meters.forEach(drawMeter);
