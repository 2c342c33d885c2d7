// What the live page and the report share: one way to make an element, to
// show a value, a time and a stretch of time, and to draw a chart. The
// quantities, their groups and the charts are not listed here: the program
// serves them (/api/quantities), and the report carries them.
"use strict";

const PHASE_COLOURS = ["#d0473a", "#d49a17", "#2f7fc1", "#8a55b8"];

// Whole seconds and minutes only: a tick never falls between two readings'
// seconds.
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
                    172800, 604800];

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A published value as a person reads it: the device's single-precision
// value without the digits its widening to double adds.
function shown(value) {
  if (typeof value !== "number") return "–";
  return String(Number(value.toFixed(3)));
}

// What a meter's profile makes of a quantity: its unit, and the device's
// value turned into it. `units` is the meter's (by the device's names), as
// the program serves it; a quantity it does not name stays in counts.
function unitOf(units, name) {
  const given = units && units[name];
  return given ? given : null;
}

// The value in its unit, as text without the unit: "231.2".
function inUnit(units, name, value) {
  const unit = unitOf(units, name);
  if (typeof value !== "number") return "–";
  return unit ? (value * unit.scale).toFixed(unit.precision) : shown(value);
}

// The unit a person reads beside a value: "V", "" for a ratio, "counts"
// where no profile gives one.
function unitLabel(units, name) {
  const unit = unitOf(units, name);
  return unit ? unit.unit : "counts";
}

// What a chart of `names` is drawn in: their common unit, or "counts" (or
// a mix, said as such).
function chartUnit(units, names) {
  const labels = [...new Set(names.map((name) => unitLabel(units, name)))];
  if (labels.length !== 1) return labels.map((label) => label || "ratio").join(", ");
  return labels[0] === "" ? "ratio" : labels[0];
}

// A device's value as a chart draws it: in its unit.
function scaled(units, name, value) {
  const unit = unitOf(units, name);
  return unit && typeof value === "number" ? value * unit.scale : value;
}

function twoDigits(number) { return String(number).padStart(2, "0"); }

// "07:04:09", on this browser's clock.
function clockOf(date) {
  return twoDigits(date.getHours()) + ":" + twoDigits(date.getMinutes()) + ":" + twoDigits(date.getSeconds());
}

// "2026-12-18 07:04:09", as bench-host takes and gives local times.
function localTimeOf(date) {
  return date.getFullYear() + "-" + twoDigits(date.getMonth() + 1) + "-" + twoDigits(date.getDate()) + " " +
         clockOf(date);
}

// "42 s", "4 min 12 s", "3 h 5 min", as bench-host says it.
function durationOf(seconds) {
  const whole = Math.max(0, Math.round(seconds));
  if (whole < 60) return whole + " s";
  if (whole < 3600) return Math.floor(whole / 60) + " min" + (whole % 60 ? " " + (whole % 60) + " s" : "");
  const minutes = Math.floor(whole / 60) % 60;
  return Math.floor(whole / 3600) + " h" + (minutes ? " " + minutes + " min" : "");
}

// Where a meter's stored readings are minutes' aggregates, as the report and
// the page say it; "" where none are.
function minutesText(meter) {
  const kept = meter.minutes;
  if (!kept) return "";
  return "from " + localTimeOf(new Date(kept.first * 1000)) + " to " + localTimeOf(new Date(kept.last * 1000)) +
         " its readings are kept as " + kept.minutes + (kept.minutes === 1 ? " minute's aggregate" : " minutes' aggregates") +
         " (older than the run keeps readings): each is its minute's mean of every quantity, an energy counter's last";
}

// A meter's share of a stored period with a current reading, and of the
// time any run polled it: "a current reading 5.2 % of the period, 12.0 %
// of the time it was polled".
function availabilityText(meter) {
  if (meter.availability === undefined) return "";
  let text = "a current reading " + (100 * meter.availability).toFixed(1) + " % of the period";
  if (meter.availabilityPolled !== null && meter.availabilityPolled !== undefined)
    text += ", " + (100 * meter.availabilityPolled).toFixed(1) + " % of the time it was polled";
  return text;
}

// "+1 h 0 min", "−5 s": how far the wall clock was stepped.
function stepText(seconds) { return (seconds < 0 ? "−" : "+") + durationOf(Math.abs(seconds)); }

// An outage as a row of a table: from, to, how long it really lasted, its
// kind, its failed polls, how it ended; with a word where the clock was
// stepped within it.
function outageCells(outage, timeOf) {
  const lasted = durationOf(outage.seconds) + (outage.clockStep ? " (the clock was stepped " + stepText(outage.clockStep) + ")" : "");
  return [timeOf(outage.from), timeOf(outage.to), lasted, outage.kind, outage.failedPolls, outage.end];
}

// Where a chart shades an outage: from its start for as long as it lasted.
function outageSpan(outage) { return { from: outage.from, to: outage.from + outage.seconds }; }

// The English meaning of each of the device's names.
function meanings(view) {
  const english = new Map();
  for (const group of view.groups) for (const quantity of group.quantities) english.set(quantity.name, quantity.english);
  return english;
}

function cssColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#888";
}

// Shades each of `spans()` ({from, to} in seconds since 1970) across the
// plot: where a meter had no reading.
function shadedSpans(spans) {
  return {
    hooks: {
      drawClear: [(plot) => {
        const context = plot.ctx;
        context.save();
        context.fillStyle = cssColour("--outage");
        const left = plot.bbox.left, right = plot.bbox.left + plot.bbox.width;
        for (const span of spans()) {
          const from = Math.max(plot.valToPos(span.from, "x", true), left);
          const to = Math.min(plot.valToPos(span.to, "x", true), right);
          if (to >= from) context.fillRect(from, plot.bbox.top, Math.max(to - from, 2), plot.bbox.height);
        }
        context.restore();
      }],
    },
  };
}

function timeTicks(plot, splits, axis, space, step) {
  return splits.map((seconds) => {
    const date = new Date(seconds * 1000);
    if (step >= 86400) return date.getFullYear() + "-" + twoDigits(date.getMonth() + 1) + "-" + twoDigits(date.getDate());
    const clock = clockOf(date);
    return step >= 60 ? clock.slice(0, 5) : clock;
  });
}

// `spans`, if given, a function of the spans to shade; `unit`, what the
// values are in; `now`, if given, a function of the time the chart runs to
// (a live chart runs to now, so that a meter that stopped shows its gap).
function chartOptions(title, names, english, width, height, spans, unit, now) {
  const ink = cssColour("--muted"), grid = cssColour("--line");
  const range = (self, least, most) => {
    if (now) most = Math.max(most, now());
    // A span of one second or none is drawn a minute wide.
    return most - least < 1 ? [least - 30, most + 30] : [least, most];
  };
  return {
    title: title + (unit ? " (" + unit + ")" : ""),
    width: width,
    height: height,
    legend: { live: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true, range: range } },
    axes: [
      { stroke: ink, grid: { stroke: grid }, ticks: { stroke: grid }, incrs: TIME_STEPS, values: timeTicks, space: 70 },
      { stroke: ink, grid: { stroke: grid }, ticks: { stroke: grid }, size: 64 },
    ],
    plugins: spans ? [shadedSpans(spans)] : [],
    series: [{}].concat(names.map((name, k) => ({
      label: english.get(name) || name,
      stroke: names.length === 1 ? PHASE_COLOURS[2] : PHASE_COLOURS[k % PHASE_COLOURS.length],
      width: 1.5,
      points: { show: false },
    }))),
  };
}
