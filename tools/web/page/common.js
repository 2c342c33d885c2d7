// What the live page and the report share: one way to make an element, to
// show a value and to draw a chart. The quantities, their groups and the
// charts are not listed here: the program serves them (/api/quantities),
// and the report carries them.
"use strict";

const PHASE_COLOURS = ["#c0392b", "#d4a017", "#2471a3", "#6c3483"];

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

// The English meaning of each of the device's names.
function meanings(view) {
  const english = new Map();
  for (const group of view.groups) for (const quantity of group.quantities) english.set(quantity.name, quantity.english);
  return english;
}

function chartOptions(title, names, english, width, height) {
  return {
    title: title,
    width: width,
    height: height,
    legend: { live: false },
    cursor: { drag: { x: false, y: false } },
    // A span of one second or none is drawn a minute wide.
    scales: { x: { time: true, range: (self, least, most) => most - least < 1 ? [least - 30, most + 30] : [least, most] } },
    axes: [{}, { size: 64 }],
    series: [{}].concat(names.map((name, k) => ({
      label: english.get(name) || name,
      stroke: names.length === 1 ? PHASE_COLOURS[2] : PHASE_COLOURS[k % PHASE_COLOURS.length],
      width: 1.5,
      points: { show: false },
    }))),
  };
}
