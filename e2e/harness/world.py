"""Everything one scenario runs against, started by the scenario and ended by it: the desktop
(panel and idle monitor on the private bus), the handlers of links (the app and the stand-in
browser), the local service, WebKitWebDriver and the app that it starts."""

import os
import sys
import time

from .desktop import Desktop
from .processes import process_ended
from .screen import save_screen_png
from .service import LocalService, OtherDevice
from .waiting import wait_until
from .webdriver import Driver

E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(E2E_DIR)
APP_SCHEME = "com.hourglade.desktop"
QUIT_BOUND_S = 3.2  # the product's promise for quitting, also with the service unreachable
BROWSER_ENTRY = "hourglade-e2e-browser.desktop"
APP_ENTRY = "com.hourglade.desktop.desktop"


PAGE_WATCH = """
window.__e2eFirstDocument = true;
window.__e2eReports = [];
const keep = (line) => window.__e2eReports.push(new Date().toISOString() + ' ' + line);
for (const level of ['error', 'warn']) {
  const original = console[level];
  console[level] = (...args) => {
    keep(level + ': ' + args.map(String).join(' '));
    original.apply(console, args);
  };
}
addEventListener('error', (event) => keep('uncaught: ' + event.message));
addEventListener('unhandledrejection', (event) => keep('unhandled rejection: ' + event.reason));
"""


def cmake_cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise KeyError(name)


def install_link_handlers(app_binary):
    """The app as the handler of its scheme (as `make desktop-entry` installs it) and the
    stand-in browser as the handler of web links, in this session's own XDG directories."""
    apps = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    template = os.path.join(REPO, "host", "com.hourglade.desktop.desktop.in")
    with open(template, encoding="utf-8") as f:
        entry = f.read().replace("@APP@", app_binary).replace(
            "@ICON@", os.path.join(REPO, "icons", "128x128.png"))
    with open(os.path.join(apps, APP_ENTRY), "w", encoding="utf-8") as f:
        f.write(entry)
    with open(os.path.join(apps, BROWSER_ENTRY), "w", encoding="utf-8") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec=/usr/bin/python3 {os.path.join(E2E_DIR, 'stand_in_browser.py')} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w",
              encoding="utf-8") as f:
        f.write("[Default Applications]\n"
                f"x-scheme-handler/{APP_SCHEME}={APP_ENTRY}\n"
                f"x-scheme-handler/https={BROWSER_ENTRY}\n"
                f"x-scheme-handler/http={BROWSER_ENTRY}\n")


class World:
    def __init__(self, build_dir, artefacts, service_args=(), desktop=None):
        self.artefacts = artefacts
        self.app_binary = os.path.join(build_dir, "host", "hourglade")
        self.desktop = Desktop(**(desktop or {}))
        self.desktop.user_active()
        install_link_handlers(self.app_binary)
        self.browser_log = os.path.join(artefacts, "browser-urls.txt")
        open(self.browser_log, "w").close()
        self.service = LocalService(
            os.path.join(build_dir, "localservice", "hourglade-localservice"),
            os.path.join(os.environ["XDG_DATA_HOME"], "hourglade-local"), artefacts,
            cmake_cache_value(build_dir, "HOURGLADE_AUTH_PUBLIC_KEY"), service_args)
        # The app inherits the driver's environment. The session says "wayland" so that the app
        # asks the desktop's idle monitor (ours, on the test bus) while it draws on Xvfb.
        # The test build adds the seconds in this file to the machine's time asleep.
        self.sleep_file = os.path.join(artefacts, "time-asleep")
        self.slept_s = 0
        # And its guard's clock runs ahead of the machine's by the seconds in this one.
        self.clock_ahead_file = os.path.join(artefacts, "clock-ahead")
        self.clock_ahead_s = 0
        env = dict(os.environ, XDG_SESSION_TYPE="wayland", GDK_BACKEND="x11",
                   HOURGLADE_E2E_BROWSER_LOG=self.browser_log,
                   HOURGLADE_TEST_SLEEP_FILE=self.sleep_file,
                   HOURGLADE_TEST_CLOCK_AHEAD_FILE=self.clock_ahead_file)
        env.pop("WAYLAND_DISPLAY", None)
        self.driver = Driver(env, os.path.join(artefacts, "app-and-driver.log"))
        self.window = None  # the driver session of the running app
        self.app_pids = []

    def machine_slept_for(self, seconds):
        """The machine has just woken from a sleep of `seconds` (the app's clocks, like a real
        machine's monotonic clock, did not count it)."""
        self.slept_s += seconds
        with open(self.sleep_file + ".new", "w", encoding="utf-8") as f:
            f.write(f"{self.slept_s}\n")
        os.replace(self.sleep_file + ".new", self.sleep_file)

    def guard_clock_moved_on(self, seconds):
        """The guard's clock (its ticks' readings, not the machine's) moves on by `seconds` at
        once, as if that much awake time had passed since its last tick."""
        self.clock_ahead_s += seconds
        with open(self.clock_ahead_file + ".new", "w", encoding="utf-8") as f:
            f.write(f"{self.clock_ahead_s}\n")
        os.replace(self.clock_ahead_file + ".new", self.clock_ahead_file)

    def other_device(self):
        return OtherDevice(self.service)

    def start_app(self):
        """Starts the app through the driver and waits until its page has booted and its tray
        item is on the panel. Gives the driver session (the window)."""
        self.desktop.forget_tray_items()
        self.window = self.driver.start_app(self.app_binary)
        pid = wait_until("the app to own its bus name", self.desktop.app_pid, limit=15)
        self.app_pids.append(pid)
        wait_until("the tray item", self.desktop.tray_item, limit=15)
        wait_until("the page to leave the start screen",
                   lambda: self.window.find_all("main.login-shell, main.app-shell"), limit=20)
        # Marks this document, so that a failure can tell whether the page was loaded again, and
        # keeps what the page reports as errors and warnings for the failure's artefacts.
        self.window.execute(PAGE_WATCH)
        return self.window

    def quit_from_tray(self, limit=10.0):
        """Chooses "Quit Hourglade" in the tray menu; gives the seconds until the process ended."""
        return self.end_app(lambda _pid: self.desktop.click_tray_menu("Quit Hourglade"),
                            '"Quit Hourglade"', limit)

    def end_app(self, end, what, limit=10.0):
        """Ends the running app with end(pid) (a click in the tray, a signal, the end of the
        session) and waits until its process has ended; gives the seconds that took."""
        pid = self.app_pids[-1]
        started = time.monotonic()
        end(pid)
        wait_until("the app to end", lambda: process_ended(pid), limit=limit, every=0.01)
        elapsed = time.monotonic() - started
        if self.desktop.bus_alive():
            # A launch before the bus has seen the old instance go would only hand over to it.
            wait_until("the app's bus name to be free", lambda: self.desktop.app_pid() is None)
        print(f"figure: from {what} to the end of the process {elapsed:.2f} s", flush=True)
        self.window.delete()
        self.window = None
        return elapsed

    def save_failure_artefacts(self, prefix):
        """The whole screen as it is (prefix-screen.png) and the page's text (prefix-page.txt)."""
        save_screen_png(prefix + "-screen.png")
        if self.window is not None:
            same = self.window.execute("return window.__e2eFirstDocument === true")
            reports = self.window.execute("return window.__e2eReports || []")
            with open(prefix + "-page.txt", "w", encoding="utf-8") as out:
                out.write(f"(the document the app first showed: {'yes' if same else 'no'})\n")
                out.write("".join(f"(page reported: {line})\n" for line in reports))
                text = self.window.visible_text()
                out.write(text)
            # The screen's first lines also go to the output, which is all a CI log keeps.
            first = [line.strip() for line in text.splitlines() if line.strip()][:4]
            print(f"page at the failure: {' | '.join(first)}", file=sys.stderr)

    def close(self):
        if self.window is not None:
            self.window.delete()
        self.driver.stop()
        for pid in self.app_pids:  # should the driver have left one behind
            if not process_ended(pid):
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
        self.service.stop()
        self.desktop.close()
