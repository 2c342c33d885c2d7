// The meter's 29 quantities under the device's own names, grouped as a
// person reads a meter, and what the charts show. Shared by the live page
// and the report of a stored history.
"use strict";

const QUANTITY_GROUPS = [
  ["Phase voltages", ["A相相电压", "B相相电压", "C相相电压"]],
  ["Line voltages", ["AB相线电压", "BC相线电压", "CA相线电压"]],
  ["Currents", ["A相电流测量", "B相电流测量", "C相电流测量", "平均电流测量"]],
  ["Active power", ["A相有功功率测量", "B相有功功率测量", "C相有功功率测量", "合相有功功率测量"]],
  ["Reactive power", ["A相无功功率测量", "B相无功功率测量", "C相无功功率测量", "合相无功功率测量"]],
  ["Apparent power", ["A相视在功率测量", "B相视在功率测量", "C相视在功率测量", "合相视在功率测量"]],
  ["Power factors", ["A相功率因素测量", "B相功率因素测量", "C相功率因素测量", "合相功率因素测量"]],
  ["Energies", ["有功电能测量", "无功电能测量"]],
  ["Frequency", ["频率测量"]],
];

const PHASE_COLOURS = ["#c0392b", "#d4a017", "#2471a3"];

// A published value as a person reads it: the device's single-precision
// value without the digits its widening to double adds.
function shown(value) {
  if (typeof value !== "number") return "–";
  return String(Number(value.toFixed(3)));
}

function chartOptions(title, names, width, height) {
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
      label: name,
      stroke: names.length === 1 ? "#2471a3" : PHASE_COLOURS[k % PHASE_COLOURS.length],
      width: 1.5,
      points: { show: false },
    }))),
  };
}
