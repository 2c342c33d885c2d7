// A stored history, drawn from the data inlined in REPORT: the meters, and
// the quantities' view as the program serves it to the live page.
"use strict";

const english = meanings(REPORT.quantities);

function localTime(seconds) {
  return seconds === null ? "–" : new Date(seconds * 1000).toLocaleString();
}

function table(meter) {
  const node = document.createElement("table");
  const head = node.createTHead().insertRow();
  for (const title of ["quantity", "minimum", "mean", "maximum"]) head.appendChild(element("th", "", title));
  const rows = new Map(meter.table.map((row) => [row.name, row]));
  const body = node.createTBody();
  for (const group of REPORT.quantities.groups) {
    const title = element("th", "group", group.title);
    title.colSpan = 4;
    body.insertRow().appendChild(title);
    for (const quantity of group.quantities) {
      const row = rows.get(quantity.name);
      const line = body.insertRow();
      line.appendChild(element("td", "", quantity.name));
      for (const value of [row.min, row.mean, row.max]) line.appendChild(element("td", "number", shown(value)));
    }
  }
  return node;
}

function drawMeter(meter) {
  const section = element("section", "meter");
  section.appendChild(element("h2", "", meter.port ? meter.port + " · unit " + meter.unit + " · dataId " + meter.dataId
                                                   : "dataId " + meter.dataId));
  section.appendChild(element("p", "facts", meter.readings + " readings from " + localTime(meter.first) + " to " +
                                            localTime(meter.last) +
                                            (meter.reduced ? "; the charts show the least and the greatest value of " +
                                                             "every stretch of " + REPORT.buckets + " across the span"
                                                           : "")));
  const charts = element("div", "charts");
  section.appendChild(charts);
  section.appendChild(table(meter));
  document.getElementById("meters").appendChild(section);
  for (const chart of REPORT.quantities.charts.filter((chart) => chart.report)) {
    const holder = element("div", "chart");
    charts.appendChild(holder);
    const data = [meter.charts.t].concat(chart.quantities.map((name) => meter.charts[name]));
    new uPlot(chartOptions(chart.title, chart.quantities, english, Math.max(holder.clientWidth, 300), 200), data, holder);
  }
}

document.getElementById("span").textContent = REPORT.title;
REPORT.meters.forEach(drawMeter);
