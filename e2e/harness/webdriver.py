"""A small W3C WebDriver client over plain HTTP for WebKitWebDriver, which starts the app."""

import json
import socket
import subprocess
import urllib.error
import urllib.request

from .processes import end_process
from .waiting import wait_until

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _request(method, url, body=None, timeout=30.0):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            payload = json.loads(answer.read() or b"{}")
    except urllib.error.HTTPError as failure:
        payload = json.loads(failure.read() or b"{}")
        value = payload.get("value") or {}
        raise WebDriverError(failure.code, value.get("error"), value.get("message")) from None
    return payload.get("value")


class Driver:
    """One WebKitWebDriver process on a free loopback port; the app it starts inherits `env`."""

    def __init__(self, env, log_path):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=local"],
            env=env, stdout=self._log, stderr=subprocess.STDOUT)
        wait_until("WebKitWebDriver to answer", self._ready, limit=10)

    def _ready(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver ended with {self.process.returncode}")
        return (_request("GET", self.base + "/status", timeout=2) or {}).get("ready")

    def start_app(self, binary, timeout=45.0):
        """Has the driver start the app, asking it to be driven with "--automation"."""
        capabilities = {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation"]}}}
        value = _request("POST", self.base + "/session", {"capabilities": capabilities},
                         timeout=timeout)
        return Session(self.base + "/session/" + value["sessionId"])

    def stop(self):
        end_process(self.process)
        self._log.close()


class Session:
    """A driver session: the app's one window and its page."""

    def __init__(self, url):
        self.url = url

    def call(self, method, path, body=None, timeout=30.0):
        return _request(method, self.url + path, body, timeout)

    def execute(self, script, *args, timeout=30.0):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)},
                         timeout=timeout)

    def find_all(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [item[ELEMENT] for item in found]

    def element_text(self, element):
        return self.call("GET", f"/element/{element}/text")

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def type_into(self, element, text):
        self.call("POST", f"/element/{element}/value", {"text": text})

    def delete(self):
        try:
            self.call("DELETE", "", timeout=10)
        except Exception:
            pass  # the app may be gone already (it quit); the session goes with it

    # --- What the user sees -------------------------------------------------------------------

    def visible_text(self):
        return self.execute("return document.body ? document.body.innerText : ''")

    def wait_for_text(self, text, limit=15.0):
        return wait_until(f"the window to show {text!r}",
                          lambda: text in self.visible_text(), limit=limit)

    def wait_for(self, css, limit=15.0):
        return wait_until(f"an element {css!r}", lambda: (self.find_all(css) or [None])[0],
                          limit=limit)

    def button(self, text, limit=15.0):
        """The first button whose visible text is `text`."""
        def probe():
            for element in self.find_all("button"):
                if self.element_text(element).strip() == text:
                    return element
            return None
        return wait_until(f"a button {text!r}", probe, limit=limit)

    def field(self, label, limit=15.0):
        """The input inside the label whose text starts with `label`."""
        def probe():
            for element in self.find_all("label"):
                if self.element_text(element).strip().startswith(label):
                    inner = self.call("POST", f"/element/{element}/element",
                                      {"using": "css selector", "value": "input, textarea"})
                    return inner[ELEMENT]
            return None
        return wait_until(f"a field labelled {label!r}", probe, limit=limit)

