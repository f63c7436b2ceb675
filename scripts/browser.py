#!/usr/bin/env python3
"""Headless Chromium driven over the DevTools protocol, standard library and
Debian's python3-websocket only: load a page, collect what the console and
the page reported (console errors, uncaught exceptions, CSP violations,
failed loads, dialogs), evaluate expressions in it, capture screenshots.

  browser.py shot URL OUT.png [URL OUT.png]...   screenshots of whole pages, each
                                                 with the page as rendered (OUT.html);
                                                 exit 1 if a page reported a problem
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websocket

CHROMIUM = os.environ.get("ZV_CHROMIUM", "/usr/bin/chromium")


class Browser:
    """One headless Chromium with one page, for the lifetime of a with-block."""

    def __init__(self, timeout=60):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="zv-chromium-")
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--metrics-recording-only", "--mute-audio",
                "--window-size=1280,900", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                "--user-data-dir=" + self.profile, "about:blank"]
        # Chromium's sandbox refuses to run as root, and needs user namespaces
        # that some containers do not give: then it runs without.
        sandboxed = os.geteuid() != 0
        while True:
            try:
                lines = self._start(args if sandboxed else args[:1] + ["--no-sandbox"] + args[1:], timeout)
                break
            except RuntimeError as e:
                if not sandboxed or "sandbox" not in str(e).lower():
                    shutil.rmtree(self.profile, ignore_errors=True)
                    raise
                sandboxed = False
        # Without an Origin header: Chromium refuses protocol clients that send one.
        self.ws = websocket.create_connection("ws://127.0.0.1:%s%s" % (lines[0].strip(), lines[1].strip()),
                                              timeout=timeout, suppress_origin=True)
        self.next_id = 0
        self.clear()
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=True)

    def _start(self, args, timeout):
        """Starts Chromium; returns the lines of its DevToolsActivePort file."""
        # Chromium's chatter goes to a file: a pipe nobody reads would fill and stall it.
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.stderr, start_new_session=True)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + timeout
        while True:
            if self.proc.poll() is not None:
                self.stderr.seek(0)
                raise RuntimeError("chromium ended at start: " + self.stderr.read().decode(errors="replace"))
            try:
                with open(port_file) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[0].strip() and lines[1].strip():
                    return lines
            except OSError:
                pass
            if time.time() > deadline:
                self.close()
                raise RuntimeError("chromium opened no DevTools port within %ds" % timeout)
            time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        self.ws.send(json.dumps(msg))
        deadline = time.time() + self.timeout
        while time.time() < deadline:
            m = json.loads(self.ws.recv())
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            self.events.append(m)
        raise RuntimeError("%s: no answer within %ds" % (method, self.timeout))

    def clear(self):
        """Forgets the events so far: problems() reports what comes next."""
        self.events = []
        self.cursor = 0

    def wait_event(self, method):
        """Waits for the next event of that method not waited for yet."""
        deadline = time.time() + self.timeout
        while time.time() < deadline:
            for i in range(self.cursor, len(self.events)):
                if self.events[i].get("method") == method:
                    self.cursor = i + 1
                    return self.events[i]
            self.cursor = len(self.events)
            self.events.append(json.loads(self.ws.recv()))
        raise RuntimeError("no %s within %ds" % (method, self.timeout))

    def load(self, url):
        """Loads url, waits for its load event and a quiet network, and
        returns what the page reported as errors (texts)."""
        self.clear()
        result = self.call("Page.navigate", {"url": url}, session=True)
        if result.get("errorText"):
            return ["navigation failed: " + result["errorText"]]
        self.wait_event("Page.loadEventFired")
        # Late console messages (a CSP report, a failed sub-resource) arrive
        # in the same queue before the answer to a round trip made now.
        self.call("Runtime.evaluate", {"expression": "1"}, session=True)
        return self.problems()

    def problems(self):
        out = []
        for m in self.events:
            method, p = m.get("method"), m.get("params", {})
            if method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert", "warning"):
                out.append("console.%s: %s" % (p["type"], " ".join(str(a.get("value", a.get("description")))
                                                                  for a in p.get("args", []))))
            elif method == "Runtime.exceptionThrown":
                out.append("exception: %s" % p.get("exceptionDetails", {}).get("text"))
            elif method == "Log.entryAdded" and p.get("entry", {}).get("level") in ("error", "warning"):
                e = p["entry"]
                out.append("log %s (%s): %s %s" % (e["level"], e.get("source"), e.get("text"), e.get("url", "")))
            elif method == "Page.javascriptDialogOpening":
                out.append("dialog opened: %s" % p.get("message"))
            elif method == "Network.loadingFailed":
                out.append("load failed: %s" % p.get("errorText"))
            elif method == "Network.responseReceived" and p.get("response", {}).get("status", 200) >= 400:
                out.append("HTTP %s for %s" % (p["response"]["status"], p["response"].get("url")))
        return out

    def responses(self):
        """The responses of the last load: (url, status, headers)."""
        return [(m["params"]["response"]["url"], m["params"]["response"]["status"], m["params"]["response"]["headers"])
                for m in self.events if m.get("method") == "Network.responseReceived"]

    def eval(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in r:
            raise RuntimeError("evaluating %r: %s" % (expression, r["exceptionDetails"].get("text")))
        return r["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True}, session=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))


def main():
    args = sys.argv[1:]
    if not args or args[0] != "shot" or len(args) % 2 != 1:
        sys.exit(__doc__)
    bad = []
    with Browser() as b:
        for url, out in zip(args[1::2], args[2::2]):
            bad += ["%s: %s" % (url, p) for p in b.load(url)]
            b.screenshot(out)
            with open(os.path.splitext(out)[0] + ".html", "w") as f:
                f.write(b.eval("document.documentElement.outerHTML"))
    for p in bad:
        print("browser: " + p, file=sys.stderr)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
