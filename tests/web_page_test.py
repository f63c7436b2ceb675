#!/usr/bin/env python3
"""zv-dev-backend's web page in a real browser: headless Chromium loads every
page of a stored set of results (tests/testdata/web_page: the demo's own
documents, five minutes of switch metrics, a device that says hostile things,
a failed task, stats and events) and the test compares what the browser
shows with what the files hold, read here in Python.

  web_page_test.py DEV_BACKEND_BIN [--screenshots DIR]
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import browser  # noqa: E402
import demo_report  # noqa: E402

FIXTURE = os.path.join(ROOT, "tests", "testdata", "web_page")
BACKEND_BIN = None
SHOTS = None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, check, bound=60):
    deadline = time.time() + bound
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("%s: not within %ds" % (what, bound))


class Fixture:
    """The backend serving a copy of the fixture, and what the files hold."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zv-web-page-")
        self.out = os.path.join(self.dir, "backend")
        shutil.copytree(os.path.join(FIXTURE, "backend"), self.out)
        self.web_port = free_port()
        self.log = open(os.path.join(self.dir, "backend.log"), "w+")
        self.proc = subprocess.Popen(
            [BACKEND_BIN, "--config", os.path.join(FIXTURE, "document.json"), "--identity",
             os.path.join(FIXTURE, "identity.json"), "--out", self.out, "--port", str(free_port()),
             "--web-port", str(self.web_port)], stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("the web page answering", self.answers)
        self.base = "http://127.0.0.1:%d" % self.web_port

    def answers(self):
        if self.proc.poll() is not None:
            raise AssertionError("zv-dev-backend ended: " + self.backend_log())
        try:
            return self.request("GET", "/")[0] == 200
        except OSError:
            return False

    def request(self, method, path, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=30)
        c.putrequest(method, path, skip_host=True)
        c.putheader("Host", host or "127.0.0.1:%d" % self.web_port)
        c.endheaders()
        r = c.getresponse()
        body = r.read()
        c.close()
        return r.status, dict(r.getheaders()), body

    def backend_log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        """Stops the backend; returns its exit status."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "no exit within 60 s of SIGTERM"

    # What the files hold.
    def by_name(self):
        by = {}
        for source, d in demo_report.devices_of(self.out):
            by.setdefault(demo_report.name_of(d), []).append((source, d))
        return by

    def metrics_runs(self):
        """{(target, ifIndex): [(seq, row)]} of every interface_metrics item."""
        series = {}
        rdir = os.path.join(self.out, "results")
        for task in sorted(os.listdir(rdir)):
            for f in os.listdir(os.path.join(rdir, task)):
                if f.endswith(".latest.json") or "-" not in f:
                    continue
                seq = int(f.rsplit("-", 1)[1].split(".")[0])
                doc = demo_report.load(os.path.join(rdir, task, f)) or {}
                data = doc.get("data") or {}
                for row in data.get("interfaces") or []:
                    if isinstance(row, dict) and "octets" in row:
                        series.setdefault((data["target"], row["ifIndex"]), []).append((seq, row))
        return {k: sorted(v, key=lambda e: e[0]) for k, v in series.items()}

    def numbered(self, kind):
        d = os.path.join(self.out, kind)
        files = sorted((int(f[:-5]), f) for f in os.listdir(d) if f.endswith(".json"))
        return [(f, demo_report.load(os.path.join(d, f))) for _, f in files]


F = None
B = None
HOSTILE = 'lab&"<edge>\'1'


class WebPageTest(unittest.TestCase):
    def load_clean(self, path):
        """Loads a page and fails on anything the browser reported."""
        problems = B.load(F.base + path)
        self.assertEqual(problems, [], "the browser reported problems on " + path)
        self.assertEqual(B.eval("location.href"), F.base + path)
        # No markup from a device became an element that could run something.
        self.assertEqual(B.eval("document.querySelectorAll('script, img, iframe, object, embed, foreignObject').length"), 0)
        self.assertFalse(B.eval("Array.from(document.querySelectorAll('*')).some("
                                "e => Array.from(e.attributes).some(a => a.name.startsWith('on')))"))
        for url, status, headers in B.responses():
            if url.startswith(F.base):
                self.assertEqual(headers.get("Content-Security-Policy", ""),
                                 "default-src 'none'; img-src 'self'; style-src 'self'; base-uri 'none'; "
                                 "form-action 'none'; frame-ancestors 'none'", url)
        return problems

    def test_every_page_renders_cleanly(self):
        pages = ["/", "/topology", "/traffic", "/agent"]
        B.load(F.base + "/")
        pages += B.eval("Array.from(document.querySelectorAll('#devices td.name a')).map(a => a.getAttribute('href'))")
        for path in pages:
            with self.subTest(page=path):
                self.load_clean(path)
                self.assertTrue(B.eval("getComputedStyle(document.querySelector('header')).display") == "flex",
                                "the style sheet did not apply on " + path)

    def test_device_list_names_the_devices_of_the_results(self):
        self.load_clean("/")
        rows = B.eval("Array.from(document.querySelectorAll('#devices tr.device')).map("
                      "r => Array.from(r.cells).map(c => c.textContent))")
        by = F.by_name()
        self.assertEqual([r[0] for r in rows], sorted(by))
        for r in rows:
            docs = by[r[0]]
            with self.subTest(device=r[0]):
                self.assertEqual(r[1], ", ".join(sorted({d["target"] for _, d in docs})))
                self.assertEqual(r[2], docs[0][1]["deviceInfo"].get("sysDescr", ""))
                self.assertEqual(int(r[4]), len(docs[0][1].get("interfaces", {}).get("ifName", {})))
                self.assertEqual(r[5], str(docs[0][1].get("credentialId", "-")))
        sw1 = next(r for r in rows if r[0] == "sw1.lab.test")
        last_health = demo_report.runs(F.out, "metrics-sw1", "health")[-1]["data"]["uptimeSeconds"]
        self.assertEqual(sw1[3], "%dm %ds" % (last_health // 60, last_health % 60))

    def test_hostile_device_text_is_shown_as_text(self):
        self.load_clean("/")
        href = B.eval("Array.from(document.querySelectorAll('#devices td.name a')).find("
                      "a => a.textContent === %s).getAttribute('href')" % json.dumps(HOSTILE))
        self.load_clean(href)
        doc = F.by_name()[HOSTILE][0][1]
        self.assertEqual(B.eval("document.querySelector('h1').textContent"), HOSTILE)
        self.assertEqual(B.eval("document.title"), HOSTILE + " - zv-dev-backend")
        aliases = B.eval("Array.from(document.querySelectorAll('#interfaces td.alias')).map(c => c.textContent)")
        self.assertEqual(aliases, [doc["interfaces"]["ifAlias"][k] for k in sorted(doc["interfaces"]["ifAlias"], key=int)])
        self.assertIn("<script>alert(1)</script>", aliases)
        self.assertIn("<script>alert(1)</script>", B.eval("document.body.innerText"), "the alias is not visible")
        page = B.eval("document.body.innerText")
        for text in [doc["deviceInfo"]["sysDescr"], "<i>guests</i> & \"friends\"", "<img src=x onerror=alert(6)>"]:
            self.assertIn(text, page)
        # The neighbour table of the hostile device, as the demo reads it.
        rows = B.eval("Array.from(document.querySelectorAll('#neighbours tr')).slice(1).map("
                      "r => Array.from(r.cells).map(c => c.textContent))")
        want = [[proto, local, other, port] for local, other, port, proto in demo_report.neighbours(doc)]
        self.assertEqual(sorted(rows), sorted(want))

    def test_device_pages_show_interfaces_neighbours_vlans_and_lags(self):
        by = F.by_name()
        self.load_clean("/")
        hrefs = dict(B.eval("Array.from(document.querySelectorAll('#devices td.name a')).map("
                            "a => [a.textContent, a.getAttribute('href')])"))
        runs = F.metrics_runs()
        for name in ("sw1.lab.test", "dsw1.lab.test", "D.lab.test"):
            with self.subTest(device=name):
                self.load_clean(hrefs[name])
                doc = by[name][0][1]
                ifs = doc["interfaces"]
                rows = B.eval("Array.from(document.querySelectorAll('#interfaces tbody tr')).map("
                              "r => Array.from(r.cells).map(c => c.textContent))")
                keys = sorted({k for col in ifs.values() for k in col}, key=int)
                self.assertEqual([r[0] for r in rows], keys)
                for r in rows:
                    k = r[0]
                    self.assertEqual((r[1], r[2], r[3], r[6]), (ifs["ifName"].get(k, ""), ifs["ifAlias"].get(k, ""),
                                                                ifs["ifDescr"].get(k, ""), ifs["ifPhysAddress"].get(k, "")))
                    if (doc["target"], int(k)) in runs:
                        row = runs[(doc["target"], int(k))][-1][1]
                        states = {1: "up", 2: "down", 3: "testing"}
                        self.assertEqual((r[7], r[8]), (states[row["adminStatus"]], states[row["operStatus"]]))
                    ip = (doc.get("addresses") or {}).get("ipAddress", {}).get(k)
                    if ip:
                        self.assertIn(ip, r[9])
                ns = B.eval("document.querySelectorAll('#neighbours tbody tr').length")
                self.assertEqual(ns, len(demo_report.neighbours(doc)))
                vlans = ((doc.get("vlans") or {}).get("selvikVlanState") or {}).get("vlanNames") or {}
                got = B.eval("Array.from(document.querySelectorAll('#vlans tbody tr')).map("
                             "r => [r.cells[0].textContent, r.cells[1].textContent])")
                self.assertEqual(got, [[k, vlans[k]] for k in sorted(vlans, key=int)])
                lags = {p: a for p, a in ((doc.get("lags") or {}).get("dot3adAggPortAttachedAggId") or {}).items() if a}
                got = B.eval("Array.from(document.querySelectorAll('#lags tbody tr')).map("
                             "r => [r.cells[0].textContent, r.cells[1].textContent])")
                self.assertEqual(len(got), len(lags))
                for port, agg in lags.items():
                    self.assertIn("(%s)" % agg, dict((g[0].rsplit("(", 1)[1][:-1], g[1]) for g in got)[port])

    def test_topology_has_a_node_per_device_and_an_edge_per_link(self):
        self.load_clean("/topology")
        nodes, links = demo_report.graph(F.by_name())
        got = B.eval("Array.from(document.querySelectorAll('.topology svg g.node')).map(g => ["
                     "Array.from(g.querySelectorAll('text')).map(t => t.textContent).join(' '),"
                     "(g.querySelector('a') || {getAttributeNS: () => null})"
                     ".getAttributeNS('http://www.w3.org/1999/xlink', 'href')])")
        self.assertEqual(sorted(n for n, _ in got), sorted(nodes))
        self.assertIn(HOSTILE, [n for n, _ in got])
        by = F.by_name()
        for name, href in got:
            with self.subTest(node=name):
                if name in by:
                    self.assertTrue(href and href.startswith("/device/"), "device %s is not clickable" % name)
                else:
                    self.assertIsNone(href)
        edges = B.eval("Array.from(document.querySelectorAll('.topology svg g.edge')).map("
                       "g => Array.from(g.querySelectorAll('text')).map(t => t.textContent).join(' '))")
        self.assertEqual(sorted(edges), sorted(label for _, _, label in links))
        # A click on a device's box opens its page.
        B.clear()
        B.eval("document.querySelector('.topology svg g.node a').dispatchEvent("
               "new MouseEvent('click', {bubbles: true, cancelable: true}))")
        B.wait_event("Page.loadEventFired")
        self.assertTrue(B.eval("location.pathname").startswith("/device/"))
        first = next(n for n, h in got if h)
        self.assertEqual(B.eval("document.querySelector('h1').textContent"), first)
        self.assertEqual(B.problems(), [])

    def test_traffic_charts_have_a_point_per_run(self):
        self.load_clean("/traffic")
        got = B.eval("""Array.from(document.querySelectorAll('.iface')).map(f => {
            const pts = sel => Array.from(f.querySelectorAll(sel)).map(
                c => [Number(c.dataset.run), c.dataset.value, c.cy.baseVal.value]);
            return {target: f.dataset.target, ifIndex: Number(f.dataset.ifIndex),
                    inOctets: pts('.octets circle.point.in'), outOctets: pts('.octets circle.point.out'),
                    inErrors: pts('.errors circle.point.in'), outErrors: pts('.errors circle.point.out')};
        })""")
        runs = F.metrics_runs()
        self.assertEqual(sorted((g["target"], g["ifIndex"]) for g in got), sorted(runs))
        for g in got:
            rows = runs[(g["target"], g["ifIndex"])]
            for key, group, direction in (("inOctets", "octets", "inDelta"), ("outOctets", "octets", "outDelta"),
                                          ("inErrors", "errors", "inDelta"), ("outErrors", "errors", "outDelta")):
                with self.subTest(interface=g["ifIndex"], series=key):
                    pts = g[key]
                    self.assertEqual([p[0] for p in pts], [seq for seq, _ in rows], "not one point per run")
                    want = [str(row.get(group, {}).get(direction, "")) for _, row in rows]
                    self.assertEqual([p[1] for p in pts], want)
                    # Drawn to scale: a larger difference is higher up, a run without one on the axis.
                    baseline = max(p[2] for p in pts)
                    valued = [(int(v), cy) for _, v, cy in pts if v != ""]
                    for v1, cy1 in valued:
                        for v2, cy2 in valued:
                            if v1 > v2:
                                self.assertLess(cy1, cy2)
                    for _, v, cy in pts:
                        if v == "" or v == "0":
                            self.assertEqual(cy, baseline)
        self.assertGreater(max(len(runs[k]) for k in runs), 2)

    def test_agent_page_shows_stats_events_and_tasks(self):
        self.load_clean("/agent")
        stats = F.numbered("stats")[-1][1]
        rows = B.eval("""Array.from(document.querySelectorAll('table.stats')).flatMap(t =>
            Array.from(t.tBodies[0].rows).map(r => [t.tHead.textContent, r.cells[0].textContent, r.cells[1].textContent]))""")
        full = sorted(("inventory_agent_" + (g + "_" if g != "other" else "") + n, v) for g, n, v in rows)
        self.assertEqual(full, sorted((m["name"], str(m["value"])) for m in stats))
        events = B.eval("Array.from(document.querySelectorAll('#events tbody tr')).map("
                        "r => Array.from(r.cells).map(c => c.textContent))")
        want = [[e["timestamp"], e["eventType"], e["severity"], e["component"], e["message"]]
                for _, e in reversed(F.numbered("events"))]
        self.assertEqual(events, want)
        tasks = B.eval("Array.from(document.querySelectorAll('#tasks tbody tr')).map("
                       "r => Array.from(r.cells).map(c => c.textContent))")
        names = {t["taskId"]: t for t in json.load(open(os.path.join(FIXTURE, "document.json")))["tasks"]}
        rdir = os.path.join(F.out, "results")
        want = []
        for task in sorted(os.listdir(rdir)):
            for f in sorted(os.listdir(os.path.join(rdir, task))):
                if f.endswith(".latest.json"):
                    latest = demo_report.load(os.path.join(rdir, task, f))
                    err = latest.get("error") or {}
                    item = f[:-len(".latest.json")]
                    kept = [g for g in os.listdir(os.path.join(rdir, task))
                            if g.startswith(item + "-") and g[len(item) + 1:-5].isdigit()]
                    want.append([task, names[task]["taskName"], names[task]["taskType"], item, latest["status"],
                                 str(len(kept)), ("%s: %s" % (err["code"], err["message"])) if err else ""])
        self.assertEqual([r[:5] + r[6:] for r in tasks], want)

    def test_the_policy_stops_inline_script_in_the_browser(self):
        self.load_clean("/")
        B.eval("(() => { const s = document.createElement('script'); s.textContent = 'window.__zvRan = 1';"
               " document.body.appendChild(s); })()")
        B.call("Runtime.evaluate", {"expression": "1"}, session=True)
        self.assertFalse(B.eval("'__zvRan' in window"), "an inline script ran")
        self.assertTrue(any("Content Security Policy" in p for p in B.problems()),
                        "the browser reported no policy violation: %s" % B.problems())

    def test_only_get_from_loopback_names(self):
        cases = [
            ("GET", None, 200), ("GET", "localhost:%d" % F.web_port, 200),
            ("POST", None, 405), ("PUT", None, 405), ("DELETE", None, 405), ("PATCH", None, 405),
            ("HEAD", None, 405), ("OPTIONS", None, 405),
            ("GET", "zentrova.example", 403), ("GET", "attacker.example:%d" % F.web_port, 403),
            ("GET", "127.0.0.1.nip.io:%d" % F.web_port, 403),
        ]
        for method, host, status in cases:
            with self.subTest(method=method, host=host):
                got, headers, _ = F.request(method, "/", host)
                self.assertEqual(got, status)
                self.assertIn("default-src 'none'", headers.get("Content-Security-Policy", ""))
                if status == 405:
                    self.assertEqual(headers.get("Allow"), "GET")
        # The agent's endpoints are not on the page's port.
        self.assertEqual(F.request("GET", "/control/unified-inventory/api/v2/inventory/remote-collection/config/1")[0], 404)


def main():
    global BACKEND_BIN, SHOTS, F, B
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    BACKEND_BIN = os.path.abspath(args[0])
    if len(args) == 3 and args[1] == "--screenshots":
        SHOTS = args[2]
    started = time.time()
    F = Fixture()
    ok = False
    try:
        with browser.Browser() as b:
            B = b
            result = unittest.TextTestRunner(verbosity=2).run(
                unittest.defaultTestLoader.loadTestsFromTestCase(WebPageTest))
            ok = result.wasSuccessful()
            if SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                for path, png in (("/", "devices.png"), ("/topology", "topology-page.png")):
                    b.load(F.base + path)
                    b.screenshot(os.path.join(SHOTS, png))
    finally:
        status = F.stop()
        log = F.backend_log()
        shutil.rmtree(F.dir, ignore_errors=True)
    if status != 0 or "Sanitizer" in log:
        print("web_page_test: zv-dev-backend ended with %s:\n%s" % (status, log))
        ok = False
    print("web_page_test: %s in %.1fs" % ("passed" if ok else "FAILED", time.time() - started))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
