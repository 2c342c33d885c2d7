"""The live page and the report in a real browser: headless Chromium driven
through chromedriver, against a bench-host that polls a meter-sim.

    page_test.py --bench-host B --meter-sim M --plugin P --screenshots DIR

Every process the test starts is stopped by its process id, also when a
check fails, and every wait is bounded.
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None

# The meter's quantities, written out from its register map on their own:
# name, register index, published in thousandths.
SIGNALS = [
    ("A相相电压", 0, False), ("B相相电压", 1, False), ("C相相电压", 2, False),
    ("AB相线电压", 3, False), ("BC相线电压", 4, False), ("CA相线电压", 5, False),
    ("A相电流测量", 6, False), ("B相电流测量", 7, False), ("C相电流测量", 8, False),
    ("合相有功功率测量", 9, True), ("合相无功功率测量", 10, True), ("合相视在功率测量", 11, True),
    ("A相有功功率测量", 12, True), ("B相有功功率测量", 13, True), ("C相有功功率测量", 14, True),
    ("A相无功功率测量", 15, True), ("B相无功功率测量", 16, True), ("C相无功功率测量", 17, True),
    ("A相视在功率测量", 18, True), ("B相视在功率测量", 19, True), ("C相视在功率测量", 20, True),
    ("A相功率因素测量", 21, False), ("B相功率因素测量", 22, False), ("C相功率因素测量", 23, False),
    ("有功电能测量", 24, True), ("无功电能测量", 25, True),
    ("合相功率因素测量", 26, False), ("频率测量", 27, False), ("平均电流测量", 28, False),
]


# A plausible reading: phase and line voltages, currents, powers and energies
# in thousandths, power factors in thousandths of unity, frequency in
# hundredths of a hertz; the unpublished registers hold 0.
PLAUSIBLE = [229, 230, 231, 397, 398, 399, 11, 12, 13, 8100, 1900, 8320, 2690, 2700, 2710, 620, 630, 640,
             2763, 2773, 2783, 973, 974, 975, 52000, 11000, 974, 5000, 12] + [0] * 29


def registers(offset):
    """The plausible reading, `offset` counts higher in every register."""
    return [value + offset for value in PLAUSIBLE]


def published(count, thousandths):
    """The value the device publishes: single precision, widened."""
    value = count / 1000.0 if thousandths else float(count)
    return struct.unpack("f", struct.pack("f", value))[0]


def shown(value):
    """As the page shows a value: three decimals at most, no trailing zeros."""
    text = "%.3f" % value
    return text.rstrip("0").rstrip(".")


def expected_cells(offset):
    values = registers(offset)
    return {name: shown(published(values[index], scaled)) for name, index, scaled in SIGNALS}


class Processes:
    """Programs started by the test, each stopped by its pid."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        self.started = []


def read_until(stream, pattern, limit):
    """A process's output up to the line holding `pattern`, waited for at
    most `limit` seconds; that line."""
    deadline = time.monotonic() + limit
    text = b""
    while True:
        for line in text.decode(errors="replace").split("\n")[:-1]:
            if pattern in line:
                return line
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no %r within %s s in: %s" % (pattern, limit, text.decode(errors="replace")))
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                raise AssertionError("the program ended: " + text.decode(errors="replace"))
            text += chunk


def free_port():
    """A loopback port nobody listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def browser(width, height, folder):
    """Chromium with a profile of its own in `folder`, removed with it."""
    options = webdriver.ChromeOptions()
    options.binary_location = ARGS.chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=%d,%d" % (width, height), "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=folder)):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root without it
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    return driver


DRAWN_PIXELS = """
let drawn = 0;
for (const canvas of document.querySelectorAll(arguments[0])) {
  const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  for (let k = 3; k < pixels.length; k += 4) if (pixels[k] !== 0) drawn++;
}
return drawn;
"""


class PageTest(unittest.TestCase):
    def setUp(self):
        self.processes = Processes()
        self.folder = tempfile.mkdtemp(prefix="mpm-page-")
        self.driver = None

    def tearDown(self):
        if self.driver is not None:
            self.driver.quit()
        self.processes.stop_all()
        shutil.rmtree(self.folder, ignore_errors=True)

    def bench_host(self, *args, **kwargs):
        return self.processes.start([ARGS.bench_host, "--plugin", ARGS.plugin] + list(args), **kwargs)

    def recorded_history(self):
        """A history of two readings of units 1 and 2: the plausible one,
        then one a count higher in every register."""
        history = os.path.join(self.folder, "two.db")
        for offset in (0, 1):
            values = os.path.join(self.folder, "values-%d.json" % offset)
            with open(values, "w") as out:
                json.dump(registers(offset), out)
            sim = self.processes.start([ARGS.meter_sim, "--unit", "1,2", "--registers", values],
                                       stdout=subprocess.PIPE)
            port = read_until(sim.stdout, "/", 10)
            host = self.bench_host("--port", port, "--unit", "1,2", "--count", "1", "--history", history,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(host.wait(timeout=30), 0)
            sim.terminate()
            sim.wait(timeout=10)
        return history

    def cells(self, data_id, part="value"):
        # In one script, so that no event lands between two cells: each
        # value, or the unit beside it.
        return self.driver.execute_script(
            "const cells = {};"
            "for (const cell of document.querySelectorAll("
            "    '.meter[data-data-id=\"' + arguments[0] + '\"] dd[data-name]'))"
            "  cells[cell.dataset.name] = cell.querySelector('.' + arguments[1]).textContent;"
            "return cells;", data_id, part)


    def test_live_page_shows_the_meters_values_under_their_names_and_follows_new_readings(self):
        history = self.recorded_history()
        # The stored readings served again in turn, a new one each second.
        sim = self.processes.start([ARGS.meter_sim, "--unit", "1,2", "--replay", history], stdout=subprocess.PIPE)
        port = read_until(sim.stdout, "/", 10)
        host = self.bench_host("--port", port, "--unit", "1,2", "--interval", "1", "--http", "0",
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = read_until(host.stderr, "http://", 20)
        url = line[line.index("http://"):].strip()

        self.driver = browser(1280, 1100, self.folder)
        self.driver.get(url)
        self.driver.execute_script("window.loadedOnce = true;")
        first, second = expected_cells(0), expected_cells(1)
        self.assertNotEqual(first, second)
        wait = WebDriverWait(self.driver, 20)
        for data_id in (1, 2):
            wait.until(lambda _: self.cells(data_id) in (first, second))
            seen = self.cells(data_id)
            self.assertEqual(len(seen), 29, seen)
            # The next reading is the other one; the page follows by itself.
            other = second if seen == first else first
            wait.until(lambda _: self.cells(data_id) == other)
        self.assertTrue(self.driver.execute_script("return window.loadedOnce === true;"), "no reload")

        titles = [name.text for name in self.driver.find_elements(By.CSS_SELECTOR, ".meter .name")]
        self.assertEqual(titles, [port + " · unit 1 · dataId 1", port + " · unit 2 · dataId 2"])
        # A healthy meter's verdict is its normal state; the device's own
        # words, with what they mean, on request.
        verdict = self.driver.find_element(By.CSS_SELECTOR, ".meter .verdict")
        self.assertEqual(verdict.text, "the device: values current")
        self.assertNotIn("bad", verdict.get_attribute("class"))
        self.assertTrue(verdict.get_attribute("title").startswith("不支持变量 · variable not supported"))
        # Without a profile, every value says it is in counts.
        self.assertEqual(set(self.cells(1, "unit").values()), {"counts"})
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".meter .badge").text, "reading")
        # Beside each of the device's names, its meaning.
        self.assertIn("phase A voltage", self.driver.find_element(By.CSS_SELECTOR, ".meter dt").text)
        wait.until(lambda _: self.driver.execute_script(DRAWN_PIXELS, ".meter .chart canvas") > 500)
        # A few points on the charts, for the person looking at the picture.
        WebDriverWait(self.driver, 30).until(lambda _: self.driver.execute_script(
            "return window.testHooks.chartPoints(1) >= 8;"))
        os.makedirs(ARGS.screenshots, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page.png"))

        # A meter that stops answering is marked, with the time since its
        # latest reading.
        sim.send_signal(signal.SIGUSR1)
        wait.until(lambda _: "old" in self.driver.find_element(By.CSS_SELECTOR, ".meter").get_attribute("class"))
        self.assertIn("time-out", self.driver.find_element(By.CSS_SELECTOR, ".meter .state").text)
        self.assertIn("values from", self.driver.find_element(By.CSS_SELECTOR, ".meter .latest").text)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page-meter-silent.png"))

        # From a phone's width up: nothing wider than the screen.
        self.driver.set_window_size(390, 844)
        time.sleep(0.5)
        self.assertLessEqual(self.driver.execute_script("return document.documentElement.scrollWidth;"),
                             self.driver.execute_script("return window.innerWidth;"))
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page-phone.png"))

    def test_page_keeps_trying_after_a_refusal_and_a_restart(self):
        port = free_port()
        sim = self.processes.start([ARGS.meter_sim], stdout=subprocess.PIPE)
        line = read_until(sim.stdout, "/", 10)

        def serve():
            host = self.bench_host("--port", line, "--interval", "0.5", "--http", str(port),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            read_until(host.stderr, "http://", 20)
            return host

        first = serve()
        self.driver = browser(1280, 800, self.folder)
        self.driver.get("http://127.0.0.1:%d/" % port)
        wait = WebDriverWait(self.driver, 20)
        link = lambda: self.driver.find_element(By.ID, "link").text
        wait.until(lambda _: link() == "live")
        first.send_signal(signal.SIGTERM)
        first.wait(timeout=10)
        wait.until(lambda _: "no contact" in link())

        # Back, but event streams of others hold every place a stream may
        # have: the page's is refused (a 503), which the browser does not
        # retry by itself.
        second = serve()
        taken = []
        for _ in range(64):
            held = socket.create_connection(("127.0.0.1", port), timeout=5)
            held.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            taken.append(held)
        try:
            wait.until(lambda _: "trying again" in link())
        finally:
            for held in taken:
                held.close()
        # Let in: it picks up by itself, and follows the readings again.
        wait.until(lambda _: link() == "live")
        points = self.driver.execute_script("return window.testHooks.chartPoints(1);")
        wait.until(lambda _: self.driver.execute_script("return window.testHooks.chartPoints(1);") > points)
        self.assertIsNone(second.poll(), "the second bench-host still runs")

    def test_report_of_a_stored_history_draws_its_charts_and_its_table_offline(self):
        history = self.recorded_history()
        report = os.path.join(self.folder, "report.html")
        made = self.bench_host("history", history, "--html", report, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = made.communicate(timeout=60)
        self.assertEqual(made.returncode, 0, err)
        self.assertEqual(out, b"")
        with open(report, encoding="utf-8") as page:
            text = page.read()
        self.assertNotIn("http://", text.replace("http://www.w3.org", ""), "loads nothing from anywhere")

        self.driver = browser(1280, 1600, self.folder)
        self.driver.get("file://" + report)
        wait = WebDriverWait(self.driver, 20)
        wait.until(lambda _: self.driver.execute_script(DRAWN_PIXELS, ".chart canvas") > 500)
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, ".chart canvas")), 12,
                         "six charts for each of the two meters")
        rows = {}
        for row in self.driver.find_elements(By.CSS_SELECTOR, ".meter:first-child tbody tr"):
            cells = [cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
            if cells:
                rows[cells[0]] = cells[1:]
        self.assertEqual(len(rows), 29)
        low, high = registers(0), registers(1)
        self.assertEqual(rows["A相相电压"][0], "phase A voltage")
        for name, index, scaled in SIGNALS:
            least, most = published(low[index], scaled), published(high[index], scaled)
            self.assertEqual(rows[name][1], "counts", "no profile gives " + name + " a unit")
            self.assertEqual(rows[name][2], shown(least), name)
            self.assertEqual(rows[name][4], shown(most), name)
            self.assertEqual(rows[name][3], shown((least + most) / 2), name)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "report.png"))

    def site(self, lines, interval, history=None, http="0", extra=(), profile=None):
        """bench-host polling a site of `lines`, each a count of meters on
        a meter-sim of its own (meter k of line i has dataId 100 i + k),
        the first line with `profile` if given; the meter-sims, and the
        page's address."""
        sims, config = [], {"lines": []}
        for number, count in enumerate(lines, start=1):
            units = ",".join(str(unit) for unit in range(1, count + 1))
            sim = self.processes.start([ARGS.meter_sim, "--unit", units], stdout=subprocess.PIPE)
            sims.append(sim)
            config["lines"].append({"port": read_until(sim.stdout, "/", 10).strip(), "timeout": 0.3,
                                    "meters": [{"unit": unit, "dataId": 100 * number + unit}
                                               for unit in range(1, count + 1)]})
        if profile is not None:
            config["lines"][0]["profile"] = profile
        path = os.path.join(self.folder, "site.json")
        with open(path, "w") as out:
            json.dump(config, out)
        args = ["--config", path, "--interval", str(interval), "--http", http] + list(extra)
        if history:
            args += ["--history", history]
        host = self.bench_host(*args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = read_until(host.stderr, "http://", 20)
        return host, sims, line[line.index("http://"):].strip()

    def site_rows(self):
        """The site's table as shown: dataId, state, since, and where the
        row's bottom is on the screen."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#site tbody tr')].map((row) => ({"
            "  dataId: Number(row.dataset.dataId), state: row.cells[0].textContent,"
            "  since: row.cells[5].textContent, bottom: row.getBoundingClientRect().bottom}));")

    def test_a_meter_down_shows_on_the_first_screen_within_two_polls_with_3_and_32_meters(self):
        for lines in ([2, 1], [8, 8, 8, 7, 1]):
            with self.subTest(meters=sum(lines)):
                self.processes.stop_all()
                interval = 1
                host, sims, url = self.site(lines, interval)
                self.driver = self.driver or browser(1280, 800, self.folder)
                self.driver.get(url)
                wait = WebDriverWait(self.driver, 20)
                wait.until(lambda _: len(self.site_rows()) == sum(lines)
                           and all(row["state"] == "reading" for row in self.site_rows()))
                killed = 100 * len(lines) + 1
                sims[-1].send_signal(signal.SIGUSR1)
                stopped = time.monotonic()
                # Within two polls: the poll that fails (its time-out
                # included), and the next.
                WebDriverWait(self.driver, 2 * interval + 0.3 + 0.5, poll_frequency=0.1).until(
                    lambda _: self.site_rows()[0]["dataId"] == killed and self.site_rows()[0]["state"] == "silent")
                self.assertLess(time.monotonic() - stopped, 2 * interval + 0.3 + 0.5)
                first = self.site_rows()[0]
                self.assertRegex(first["since"], r"^\d\d:\d\d:\d\d$")
                height = self.driver.execute_script("return window.innerHeight;")
                self.assertLessEqual(max(row["bottom"] for row in self.site_rows()), height,
                                     "every meter's row on the first screen")
                self.assertIn("1 silent", self.driver.find_element(By.ID, "counts").text)
                panel = self.driver.find_element(By.ID, "meter-%d" % killed)
                self.assertEqual(self.driver.execute_script(
                    "return Number(document.querySelector('#meters .meter').dataset.dataId);"), killed,
                    "its panel first too")
                self.assertIn("old", panel.get_attribute("class"), "its values greyed")
                self.assertRegex(panel.find_element(By.CSS_SELECTOR, ".state").text,
                                 r"^silent since \d\d:\d\d:\d\d · \d+ time-outs?$")
                self.assertEqual(panel.find_element(By.CSS_SELECTOR, ".badge").text, "silent")
                os.makedirs(ARGS.screenshots, exist_ok=True)
                self.driver.save_screenshot(os.path.join(ARGS.screenshots, "site-%d-meters-one-down.png" % sum(lines)))

    def test_units_from_the_profile_a_dead_meters_chart_runs_to_now_and_a_phone_never_scrolls_sideways(self):
        profile = {"A相相电压": {"unit": "V", "scale": 0.1}, "频率测量": {"unit": "Hz", "scale": 0.01},
                   "有功电能测量": {"unit": "kWh", "scale": 1}}
        history = os.path.join(self.folder, "units.db")
        host, sims, url = self.site([1, 1], 0.5, history=history, profile=profile)
        self.driver = browser(1280, 900, self.folder)
        self.driver.get(url)
        wait = WebDriverWait(self.driver, 20)
        wait.until(lambda _: self.cells(101).get("频率测量", "–") != "–" and self.cells(201).get("频率测量", "–") != "–")
        # In the profile's units, with the decimals its scale leaves; in
        # counts where it gives none.
        units = self.cells(101, "unit")
        self.assertEqual((units["A相相电压"], units["频率测量"], units["有功电能测量"], units["B相相电压"]),
                         ("V", "Hz", "kWh", "counts"))
        # The other line's meter (the same simulated meter, in counts) was
        # read at another moment: its values may differ by a count or two.
        values, counts = self.cells(101), self.cells(201)
        self.assertRegex(values["A相相电压"], r"^\d+\.\d$")
        self.assertRegex(values["频率测量"], r"^\d+\.\d\d$")
        self.assertAlmostEqual(float(values["A相相电压"]), float(counts["A相相电压"]) * 0.1,
                               delta=float(counts["A相相电压"]) * 0.1 * 0.02)
        self.assertAlmostEqual(float(values["频率测量"]), float(counts["频率测量"]) * 0.01,
                               delta=float(counts["频率测量"]) * 0.01 * 0.02)
        self.assertEqual(set(self.cells(201, "unit").values()), {"counts"})
        titles = self.driver.execute_script(
            "return [...document.querySelectorAll('#meter-101 .u-title')].map((title) => title.textContent);")
        self.assertIn("Phase voltages (V, counts)", titles)

        # The second line's meter dies: its panel comes first, and its
        # chart runs on to now with the gap shaded.
        sims[1].send_signal(signal.SIGUSR1)
        wait.until(lambda _: self.driver.execute_script(
            "return Number(document.querySelector('#meters .meter').dataset.dataId);") == 201)
        chart_end = lambda: self.driver.execute_script("return window.testHooks.chartEnd(201);")
        wait.until(lambda _: chart_end()["now"] - chart_end()["last"] > 3)
        end = chart_end()
        self.assertGreaterEqual(end["max"], end["now"] - 1.5, end)
        self.assertEqual(end["gaps"], 1, end)
        os.makedirs(ARGS.screenshots, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page-units-dead-meter.png"))

        # From a phone's width up: nothing wider than the screen, the
        # table included.
        self.driver.set_window_size(390, 844)
        wait.until(lambda _: self.driver.execute_script("return window.innerWidth;") <= 390)
        widths = self.driver.execute_script(
            "const overview = document.getElementById('overview'), stored = document.getElementById('stored');"
            "return {page: document.documentElement.scrollWidth, screen: window.innerWidth,"
            "        table: overview.scrollWidth, tableBox: overview.clientWidth,"
            "        stored: stored.scrollWidth, storedBox: stored.clientWidth, storedShown: !stored.hidden};")
        self.assertTrue(widths["storedShown"], widths)
        self.assertLessEqual(widths["page"], widths["screen"], widths)
        self.assertLessEqual(widths["table"], widths["tableBox"], widths)
        self.assertLessEqual(widths["stored"], widths["storedBox"], widths)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page-phone-site.png"))

        # The report of what was stored says the period's energy in the
        # profile's unit: the view tells it which quantity that is.
        report = os.path.join(self.folder, "units.html")
        made = subprocess.run([ARGS.bench_host, "history", history, "--config", os.path.join(self.folder, "site.json"),
                               "--html", report], capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.driver.set_window_size(1280, 900)
        self.driver.get("file://" + report)
        wait.until(lambda _: len(self.driver.find_elements(By.CSS_SELECTOR, ".meter .energy")) == 2)
        energy = {panel.get_attribute("data-data-id"): panel.find_element(By.CSS_SELECTOR, ".energy").text
                  for panel in self.driver.find_elements(By.CSS_SELECTOR, ".meter")}
        self.assertRegex(energy["101"], r"^active energy [\d.]+ kWh over the period, from its first reading [\d.]+ kWh")
        self.assertRegex(energy["201"], r"^active energy [\d.]+ counts over the period")

    def test_a_stopped_bench_host_turns_every_meter_unknown_and_its_return_brings_them_back(self):
        port = free_port()
        host, sims, url = self.site([2], 0.5, http=str(port))
        self.driver = browser(1280, 800, self.folder)
        self.driver.get(url)
        wait = WebDriverWait(self.driver, 20)
        states = lambda: [row["state"] for row in self.site_rows()]
        wait.until(lambda _: states() == ["reading", "reading"])
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=10)
        wait.until(lambda _: states() == ["unknown", "unknown"])
        for panel in self.driver.find_elements(By.CSS_SELECTOR, ".meter"):
            self.assertRegex(panel.find_element(By.CSS_SELECTOR, ".state").text, r"^unknown since \d\d:\d\d:\d\d")
            self.assertIn("old", panel.get_attribute("class"))
        again = self.bench_host("--config", os.path.join(self.folder, "site.json"), "--interval", "0.5",
                                "--http", str(port), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        read_until(again.stderr, "http://", 20)
        wait.until(lambda _: states() == ["reading", "reading"])

    def test_a_killed_meters_outage_is_a_gap_a_stored_outage_and_the_csv_is_the_history_tools(self):
        history = os.path.join(self.folder, "night.db")
        interval = 0.5
        host, sims, url = self.site([1], interval, history=history)
        self.driver = browser(1280, 1000, self.folder)
        self.driver.get(url)
        wait = WebDriverWait(self.driver, 20)
        # Enough readings before the outage that the stored span holds some
        # whatever the last second leaves out.
        wait.until(lambda _: self.driver.execute_script("return window.testHooks.chartPoints(101);") >= 6)
        sims[0].send_signal(signal.SIGUSR1)
        killed = time.monotonic()
        time.sleep(4)
        sims[0].send_signal(signal.SIGUSR1)
        kill = time.monotonic() - killed
        wait.until(lambda _: [row["state"] for row in self.site_rows()] == ["reading"])
        wait.until(lambda _: self.driver.execute_script("return window.testHooks.chartBreaks(101);") == 1)

        # The stored period: the outage listed and shaded, the CSV as the
        # history tool writes it.
        until = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() - 1))
        since = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() - 600))
        self.driver.execute_script(
            "document.getElementById('stored-span').value = 'span';"
            "document.getElementById('stored-span').dispatchEvent(new Event('change'));"
            "document.getElementById('stored-from').value = arguments[0];"
            "document.getElementById('stored-to').value = arguments[1];", since, until)
        self.driver.find_element(By.CSS_SELECTOR, "#period button").click()
        wait.until(lambda _: self.driver.execute_script("return window.testHooks.storedOutages();") == 1)
        wait.until(lambda _: self.driver.execute_script(DRAWN_PIXELS, "#stored-plot canvas") > 500)
        self.driver.find_element(By.ID, "stored").location_once_scrolled_into_view
        os.makedirs(ARGS.screenshots, exist_ok=True)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page-stored-outage.png"))
        href = self.driver.find_element(By.ID, "stored-csv").get_attribute("href")
        downloaded = self.driver.execute_async_script(
            "fetch(arguments[0]).then((answer) => answer.text()).then(arguments[1]);", href)
        tool = subprocess.run([ARGS.bench_host, "history", history, "--data-id", "101", "--since",
                               since.replace("T", " "), "--until", until.replace("T", " "), "--units", "--config",
                               os.path.join(self.folder, "site.json")],
                              capture_output=True, timeout=30)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertEqual(downloaded, tool.stdout.decode(), "the download is the history tool's output")
        self.assertGreater(downloaded.count("\n"), 5)

        outages = subprocess.run([ARGS.bench_host, "history", history, "--outages"], capture_output=True, timeout=30)
        rows = outages.stdout.decode().splitlines()
        self.assertEqual(len(rows), 2, rows)
        fields = rows[1].split(",")
        self.assertEqual(fields[6:], ["time-out", fields[7], "reading again", ""], "the clock kept pace")
        self.assertLessEqual(abs(float(fields[5]) - kill), interval, "the outage lasted as long as the kill: " + rows[1])

        # And the report of the night: the outage in its table and on
        # its charts.
        report = os.path.join(self.folder, "night.html")
        made = subprocess.run([ARGS.bench_host, "history", history, "--html", report], capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.driver.get("file://" + report)
        wait.until(lambda _: self.driver.execute_script(DRAWN_PIXELS, ".chart canvas") > 500)
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "table.outages tbody tr")), 1)
        self.assertIn("% of the period", self.driver.find_element(By.CSS_SELECTOR, ".facts").text)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "report-outage.png"))

    def test_the_dark_theme_follows_the_browsers_choice_and_the_page_loads_without_an_error(self):
        host, sims, url = self.site([1], 0.5)
        self.driver = browser(1280, 800, self.folder)
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                    {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.driver.get(url)
        wait = WebDriverWait(self.driver, 20)
        wait.until(lambda _: self.driver.execute_script("return window.testHooks.chartPoints(101);") >= 3)
        ground = self.driver.execute_script("return getComputedStyle(document.body).backgroundColor;")
        red, green, blue = [int(part) for part in ground[ground.index("(") + 1:ground.index(")")].split(",")[:3]]
        self.assertLess(red + green + blue, 120, ground)
        self.driver.save_screenshot(os.path.join(ARGS.screenshots, "page-dark.png"))
        errors = [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [], "nothing fails to load, the icon included")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-host", required=True)
    parser.add_argument("--meter-sim", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--chromium", default=os.environ.get("CHROMIUM") or shutil.which("chromium") or "chromium")
    parser.add_argument("--chromedriver",
                        default=os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver") or "chromedriver")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
