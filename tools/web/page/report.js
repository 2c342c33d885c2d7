// A stored history, drawn from the data inlined in REPORT: the meters, and
// the quantities' view as the program serves it to the live page.
"use strict";

const english = meanings(REPORT.quantities);
// Which quantity is the energy: the view says, no script names one.
const ENERGY = REPORT.quantities.energy;

// "52.001 kWh", or "52001 counts" where the profile gives no unit.
function withUnit(units, name, value) {
  const label = unitLabel(units, name);
  return inUnit(units, name, value) + (label ? " " + label : "");
}

function localTime(seconds) {
  return seconds === null || seconds === undefined ? "–" : localTimeOf(new Date(seconds * 1000));
}

function table(meter) {
  const node = document.createElement("table");
  const head = node.createTHead().insertRow();
  for (const title of ["quantity", "meaning", "unit", "minimum", "mean", "maximum"]) head.appendChild(element("th", "", title));
  const rows = new Map(meter.table.map((row) => [row.name, row]));
  const body = node.createTBody();
  for (const group of REPORT.quantities.groups) {
    const title = element("th", "group", group.title);
    title.colSpan = 6;
    body.insertRow().appendChild(title);
    for (const quantity of group.quantities) {
      const row = rows.get(quantity.name);
      const line = body.insertRow();
      line.appendChild(element("td", "", quantity.name));
      line.appendChild(element("td", "meaning", quantity.english));
      const label = unitLabel(meter.units, quantity.name);
      line.appendChild(element("td", "unit", label === "" ? "ratio" : label));
      for (const value of [row.min, row.mean, row.max]) {
        line.appendChild(element("td", "number", inUnit(meter.units, quantity.name, value)));
      }
    }
  }
  return node;
}

function outageTable(meter) {
  const node = document.createElement("table");
  node.className = "outages";
  const head = node.createTHead().insertRow();
  for (const title of ["outage from", "to", "for", "kind", "failed polls", "end"]) head.appendChild(element("th", "", title));
  const body = node.createTBody();
  for (const outage of meter.outages) {
    const line = body.insertRow();
    for (const text of outageCells(outage, localTime)) {
      line.appendChild(element("td", "", String(text)));
    }
  }
  return node;
}

// "2.345 over the period, from 1.000 to 3.345; the counter wrapped once"
function energyText(meter) {
  const energy = meter.energy;
  const unitOfEnergy = (value) => withUnit(meter.units, ENERGY, value);
  if (energy.over === undefined) return "";
  let text = "active energy " + unitOfEnergy(energy.over) + " over the period, from its first reading " +
             unitOfEnergy(energy.first) + " to its last " + unitOfEnergy(energy.last);
  if (energy.wraps) text += "; the counter wrapped " + (energy.wraps === 1 ? "once" : energy.wraps + " times") +
                            ", which is counted";
  if (energy.falls) text += "; the counter went backwards " + (energy.falls === 1 ? "once" : energy.falls + " times") +
                            " (first at " + localTime(energy.firstFallAt) + ", by " + unitOfEnergy(energy.largestFall) +
                            " at most), so the figure is not the energy used";
  return text;
}

function factsOf(meter) {
  const facts = [meter.readings + " readings from " + localTime(meter.first) + " to " + localTime(meter.last)];
  if (meter.availability !== undefined)
    facts.push(availabilityText(meter) + " (" + durationOf(meter.secondsWithout) + " without)");
  facts.push(meter.outages.length === 0 ? "no outages" : meter.outages.length === 1 ? "1 outage" : meter.outages.length + " outages");
  if (meter.unpolled.length) facts.push(meter.unpolled.length + (meter.unpolled.length === 1 ? " stretch" : " stretches") +
                                        " when no run polled it");
  if (meter.minutes) facts.push(minutesText(meter));
  if (meter.reduced) facts.push("the charts show the least and the greatest value of every stretch of " +
                                REPORT.buckets + " across the span");
  return facts;
}

function drawMeter(meter) {
  const section = element("section", "meter");
  section.dataset.dataId = meter.dataId;
  section.appendChild(element("h2", "", meter.port ? meter.port + " · unit " + meter.unit + " · dataId " + meter.dataId
                                                   : "dataId " + meter.dataId));
  const facts = element("ul", "facts");
  for (const fact of factsOf(meter)) facts.appendChild(element("li", "", fact));
  section.appendChild(facts);
  const energy = energyText(meter);
  if (energy) section.appendChild(element("p", "energy", energy));
  if (meter.outages.length) section.appendChild(outageTable(meter));
  const charts = element("div", "charts");
  section.appendChild(charts);
  if (meter.table.length) section.appendChild(table(meter));
  document.getElementById("meters").appendChild(section);
  const spans = meter.outages.map(outageSpan).concat(meter.unpolled);
  for (const chart of REPORT.quantities.charts.filter((chart) => chart.report)) {
    const holder = element("div", "chart");
    charts.appendChild(holder);
    const data = [meter.charts.t].concat(chart.quantities.map(
      (name) => meter.charts[name].map((value) => scaled(meter.units, name, value))));
    new uPlot(chartOptions(chart.title, chart.quantities, english, Math.max(holder.clientWidth, 300), 200, () => spans,
                           chartUnit(meter.units, chart.quantities)), data, holder);
  }
}

document.getElementById("span").textContent = REPORT.title;
for (const step of REPORT.clockSteps) {
  document.getElementById("meters").appendChild(element("p", "clock-step", "The system clock was stepped " +
    stepText(step.step) + "; it read " + localTime(step.at) + " just after. Outages last as long as they really did."));
}
REPORT.meters.forEach(drawMeter);
