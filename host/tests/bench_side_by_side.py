#!/usr/bin/python3
"""The app against the same built page in a `chromium --app` window, side by side in one run.

Runs inside a private desktop session (host/tests/with-desktop.sh) and a private network
namespace (so the local service's fixed port is free). Alternates runs of the two, then prints
the median of each figure for both with the ratio app / Chromium:

- exec -> window mapped (a top-level window of the process tree is viewable on the X screen);
- exec -> first pixels of the app's look (the window's centre shows the page's background);
- whole process tree PSS from /proc/PID/smaps_rollup (shared pages split), by process, and
  the tree's resident pages counted once (PSS also splits pages shared with processes outside
  the tree, such as other WebKit processes on the machine, so it moves with what else runs);
- exec -> sign-in screen ready (its call-to-action button has painted), then the user's
  password sign-in (typed with xdotool) -> main screen ready (the start button has painted),
  and the tree's PSS signed in; for the app also exec -> main screen after a restore (the
  login comes from the keyring);
- CPU of the whole tree from /proc ticks over a fixed window with the window shown, on the
  sign-in screen and on the main screen with a timer running (started with the window's own
  "Start this work" button) and again with the pointer and the keyboard in another
  application's window beside it, each with the frames per second the window produced (X DAMAGE
  events, x_damage.py); for the app also closed to the tray with a timer running (the
  guard's heartbeats and the tray's running time go on); in the last round the app stays
  hidden for BENCH_HIDDEN_SECONDS and its PSS, threads and descriptors are read at the start
  and the end of that time.
The app's own start phases (HOURGLADE_START_TRACE) are printed as medians too.

Asserts nothing; figures on a shared machine are noisy, so it says how far the runs spread.
Usage: bench_side_by_side.py BUILD_DIR   (env: BENCH_ROUNDS, BENCH_CPU_SECONDS,
BENCH_HIDDEN_SECONDS, BENCH_WATCH_SECONDS, BENCH_APP_ENV, BENCH_APP_BINARY; BENCH_ONLY=shown runs only what the
shown rows need: no restore and no time hidden in the tray; BENCH_REDUCED_MOTION=1 has both
windows ask for reduced motion, as a desktop set to still pictures does)"""

import array
import contextlib
import functools
import http.server
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "e2e"))

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

from harness.desktop import Desktop  # noqa: E402
from harness.keyring import forget_login  # noqa: E402
from harness.processes import end_process  # noqa: E402
from harness.service import DEMO_EMAIL, LocalService, OtherDevice  # noqa: E402
from harness.world import cmake_cache_value  # noqa: E402
from harness.xwindows import XWindows  # noqa: E402
from x_damage import DamageWatch  # noqa: E402

PAGE_BACKGROUND_LIGHT = (0xF7, 0xF7, 0xF9)  # the page's light background (index.html)
CALL_TO_ACTION = (0x11, 0x11, 0x11)  # the page's "Sign in" and "Start this work" buttons
BUTTON_MIN_PX = 30  # a button is at least this tall in the column through the window's centre
WINDOW_W, WINDOW_H = 440, 776  # the app's window with its header bar; Chromium gets the same
# Another application's window in the screen's top-left corner, clear of the centred windows.
OTHER_WINDOW = os.path.join(REPO, "e2e", "desktops", "other_window.py")
OTHER_WINDOW_PLACE = (0, 0, 400, 300)
# How long the screen is watched after exec (longer on a machine too busy to start in time).
WATCH_S = float(os.environ.get("BENCH_WATCH_SECONDS", "6"))
SETTLE_S = 2.0  # extra quiet time before memory is read
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
CPU_S = float(os.environ.get("BENCH_CPU_SECONDS", "15"))
HIDDEN_S = float(os.environ.get("BENCH_HIDDEN_SECONDS", "600"))
ONLY_SHOWN = os.environ.get("BENCH_ONLY") == "shown"
REDUCED_MOTION = os.environ.get("BENCH_REDUCED_MOTION") == "1"
HIDE_SETTLE_S = 5.0
ACTIVE_EVERY_S = 60.0
READY_LIMIT_S = 15.0  # how long a screen may take to come up before the run gives up
TICKS = os.sysconf("SC_CLK_TCK")
MAPPINGS_SHOWN = 15
BUSIEST_THREADS = 6
PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1


# --- The process tree ------------------------------------------------------------------------

def children_map():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        parents.setdefault(int(fields[1]), []).append(int(name))
    return parents


def tree(root):
    parents = children_map()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(parents.get(pid, []))
    return found


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return ""


def pss_by_process(root):
    """PSS in MiB of each process of the tree, keyed by its command name (summed by name)."""
    result = {}
    for pid in tree(root):
        match = re.search(r"^Pss:\s+(\d+) kB", read_text(f"/proc/{pid}/smaps_rollup"), re.M)
        if not match:
            continue
        name = read_text(f"/proc/{pid}/comm").strip() or str(pid)
        result[name] = result.get(name, 0.0) + int(match.group(1)) / 1024.0
    return result


def resident_once(root):
    """MiB of the physical pages the tree has in memory, each page counted once however many
    of the tree's processes map it. Unlike PSS this does not depend on what other processes of
    the machine map the same libraries. Reads page frame numbers from /proc/PID/pagemap, which
    needs root; None without it."""
    frames = set()
    for pid in tree(root):
        ranges = []
        for line in read_text(f"/proc/{pid}/smaps").splitlines():
            fields = line.split()
            if len(fields) >= 5 and "-" in fields[0] and not line.endswith(" kB"):
                start, end = (int(part, 16) for part in fields[0].split("-"))
            elif fields and fields[0] == "Rss:" and int(fields[1]) > 0:
                ranges.append((start, end))
        try:
            with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
                for start, end in ranges:
                    pagemap.seek(start // PAGE * 8)
                    entries = array.array("Q", pagemap.read((end - start) // PAGE * 8))
                    frames.update(e & PFN_MASK for e in entries if e >> 63 and e & PFN_MASK)
        except (FileNotFoundError, ProcessLookupError, PermissionError, OSError):
            continue
    return len(frames) * PAGE / 1048576.0 if frames else None


def pss_by_mapping(root):
    """PSS in MiB of the tree by what is mapped (a file's name, [heap], [anon], ...)."""
    result = {}
    for pid in tree(root):
        name = "[anon]"
        for line in read_text(f"/proc/{pid}/smaps").splitlines():
            fields = line.split()
            if len(fields) >= 5 and "-" in fields[0] and not line.endswith(" kB"):
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
                name = re.sub(r"\.so[.\d]*$", ".so", name)
            elif fields and fields[0] == "Pss:":
                result[name] = result.get(name, 0.0) + int(fields[1]) / 1024.0
    return result


def cpu_ticks_by_process(root):
    """CPU ticks (user and system) of each process of the tree by name; a process's count
    includes its threads that have ended."""
    ticks = {}
    for pid in tree(root):
        text = read_text(f"/proc/{pid}/stat")
        if text:
            fields = text.rsplit(")", 1)[1].split()
            name = read_text(f"/proc/{pid}/comm").strip()
            ticks[name] = ticks.get(name, 0) + int(fields[11]) + int(fields[12])
    return ticks


def cpu_percent_by_process(root, seconds, wait=time.sleep):
    """Share of one core each process of the tree used over `seconds` (processes that end
    drop out)."""
    before, start = cpu_ticks_by_process(root), time.monotonic()
    wait(seconds)
    after, elapsed = cpu_ticks_by_process(root), time.monotonic() - start
    return {name: 100.0 * (ticks - before.get(name, 0)) / TICKS / elapsed
            for name, ticks in after.items()}


def switches_by_task(root):
    """Context switches (voluntary and not) of each live thread of the tree, keyed by its task
    id, with its process and thread name: about how often the thread woke up."""
    counts = {}
    for pid in tree(root):
        name = read_text(f"/proc/{pid}/comm").strip()
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except (FileNotFoundError, ProcessLookupError):
            continue
        for task in tasks:
            status = read_text(f"/proc/{pid}/task/{task}/status")
            switches = re.findall(r"^(?:non)?voluntary_ctxt_switches:\s+(\d+)", status, re.M)
            thread = read_text(f"/proc/{pid}/task/{task}/comm").strip()
            counts[int(task)] = ((name, thread), sum(int(n) for n in switches))
    return counts


def wakeups_between(before, after, seconds, per=1.0):
    """Wake-ups per `per` seconds of the threads of `after` (switches_by_task) since `before`,
    summed by process and thread name; a thread that began meanwhile counts from nothing, one
    that ended is not counted (so short-lived threads of one name never cancel out)."""
    rates = {}
    for task, (key, count) in after.items():
        started = before[task][1] if task in before and before[task][0] == key else 0
        rates[key] = rates.get(key, 0.0) + (count - started) * per / seconds
    return rates


def by_process(thread_figures):
    """Figures keyed by (process, thread) summed by process."""
    totals = {}
    for (process, _), value in thread_figures.items():
        totals[process] = totals.get(process, 0) + value
    return totals


def cpu_percent(root, seconds, wait=time.sleep):
    """Share of one core the tree used over `seconds`."""
    return sum(cpu_percent_by_process(root, seconds, wait).values())


# --- The X screen ----------------------------------------------------------------------------

class XScreen(XWindows):
    """The app's and Chromium's windows (see XWindows), and pixels of the screen."""

    def __init__(self):
        super().__init__()
        Gdk.init([])
        self.gdk_root = Gdk.get_default_root_window()

    def pixels(self, x, y, w, h):
        picture = Gdk.pixbuf_get_from_window(self.gdk_root, x, y, w, h)
        return bytes(picture.get_pixels()) if picture else b""

    def colour_at(self, x, y):
        data = self.pixels(x, y, 1, 1)
        return tuple(data[:3]) if len(data) >= 3 else None

    def column(self, x, top, height):
        """The colours of a one-pixel column of the screen, top to bottom."""
        picture = Gdk.pixbuf_get_from_window(self.gdk_root, x, top, 1, height)
        if picture is None:
            return []
        data, stride = picture.get_pixels(), picture.get_rowstride()
        return [tuple(data[i * stride:i * stride + 3]) for i in range(height)]

    def call_to_action_rows(self, x, top, height):
        """Where the column crosses a call-to-action button: (first row, last row) runs at
        least BUTTON_MIN_PX tall, in screen rows."""
        runs, start = [], None
        colours = self.column(x, top, height)
        for row, colour in enumerate(colours + [None]):
            near = colour is not None and all(abs(c - t) <= 12 for c, t in
                                              zip(colour, CALL_TO_ACTION))
            if near and start is None:
                start = row
            elif not near and start is not None:
                if row - start >= BUTTON_MIN_PX:
                    runs.append((top + start, top + row - 1))
                start = None
        return runs


# --- What the user does ------------------------------------------------------------------------

def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def sign_in(x, y, password):
    """Types the demo user's login into the sign-in screen, as a user does: the pointer into
    the window (no window manager: the keyboard follows the pointer), the e-mail address into
    the focused field, the password into the next, and Return."""
    xdotool("mousemove", str(x), str(y))
    xdotool("type", "--delay", "5", DEMO_EMAIL)
    xdotool("key", "Tab")
    xdotool("type", "--delay", "5", password)
    xdotool("key", "Return")


def click(x, y):
    xdotool("mousemove", str(x), str(y), "click", "1")


@contextlib.contextmanager
def another_window_focused(screen):
    """Another application's window beside the measured one, clicked and given the keyboard
    focus (as a window manager does on a click), while the measured window stays shown; closed
    afterwards. Yields whether it came up."""
    place = ",".join(str(n) for n in OTHER_WINDOW_PLACE)
    other = subprocess.Popen([sys.executable, OTHER_WINDOW, "--at", place],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        shown = wait_for(lambda: screen.mapped_windows({other.pid}), limit=10.0)
        if shown:
            x, y, width, height = OTHER_WINDOW_PLACE
            click(x + width // 2, y + height // 2)
            xdotool("windowfocus", "--sync", str(shown[0]))
            time.sleep(SETTLE_S)  # the measured window's page has heard of the focus going
        yield bool(shown)
    finally:
        end_process(other)


def user_working_elsewhere(seconds):
    """Waits `seconds` while the user works in other windows: a small pointer move every
    ACTIVE_EVERY_S keeps the session from being idle, so the guard does not stop the timer."""
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        time.sleep(min(ACTIVE_EVERY_S, left))
        xdotool("mousemove_relative", "--", "1", "1")


def wait_for(probe, limit=READY_LIMIT_S):
    """Polls probe every 10 ms until it gives something; that, or None after limit."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(0.01)
    return None


# --- One run ---------------------------------------------------------------------------------

def watch_start(screen, process, started, point, column):
    """Times (ms from exec) of the window mapped, of the page's background at a point of the
    page's margin, and of the first screen's call-to-action button, watched for WATCH_S.
    Gives them with the button's rows."""
    mapped = first_look = ready = None
    buttons = []
    end = started + WATCH_S
    while time.monotonic() < end and ready is None:
        now = time.monotonic()
        if mapped is None and screen.mapped_windows(set(tree(process.pid))):
            mapped = (now - started) * 1000
        if mapped is not None and first_look is None and \
                screen.colour_at(*point) == PAGE_BACKGROUND_LIGHT:
            first_look = (now - started) * 1000
        if first_look is not None:
            buttons = screen.call_to_action_rows(*column)
            if buttons:
                ready = (now - started) * 1000
        time.sleep(0.01)
    # A start is read at the same moment however soon it came up, so that its memory and CPU
    # are comparable between runs.
    time.sleep(max(0.0, end - time.monotonic()))
    return {"window mapped": mapped, "first pixels of the page's look": first_look,
            "first screen ready": ready}, buttons


def moved_buttons(screen, column, before):
    """The call-to-action buttons once they differ from `before` (another screen is up)."""
    def probe():
        now = screen.call_to_action_rows(*column)
        return now if now and all(abs(a[0] - b[0]) > 4 for a in now for b in before) else None
    return probe


def shown_figures(screen, pid, seconds):
    """CPU share of each process of the tree over `seconds` with its window shown, and the
    frames the window produced meanwhile (None when no window of the tree is mapped)."""
    windows = screen.mapped_windows(set(tree(pid)))
    if not windows:
        return cpu_percent_by_process(pid, seconds), None, {}
    damage = {}
    with DamageWatch(windows[0]) as watch:
        def wait(span):
            before = switches_by_task(pid)
            damage["figures"] = watch.count(span)
            damage["wakeups"] = wakeups_between(before, switches_by_task(pid), span)
        cpu = cpu_percent_by_process(pid, seconds, wait=wait)
    return cpu, damage.get("figures"), damage.get("wakeups", {})


def record_shown(figures, screen_name, screen, pid):
    cpu, damage, wakeups = shown_figures(screen, pid, CPU_S)
    figures[f"CPU shown, {screen_name} (% of a core)"] = sum(cpu.values())
    figures[f"frames/s shown, {screen_name}"] = damage.frames_per_second if damage else None
    figures.setdefault("_shown", {})[screen_name] = (cpu, damage, wakeups)


def hidden_figures(pid, seconds):
    """PSS, threads and descriptors of the tree at the start and the end of `seconds`, and
    its CPU and its threads' wake-ups (per minute) over them."""
    def counts():
        pids = tree(pid)
        threads = sum(len(os.listdir(f"/proc/{p}/task")) for p in pids
                      if os.path.isdir(f"/proc/{p}/task"))
        fds = sum(len(os.listdir(f"/proc/{p}/fd")) for p in pids if os.path.isdir(f"/proc/{p}/fd"))
        return sum(pss_by_process(pid).values()), threads, fds
    wakeups = {}

    def wait(span):
        before = switches_by_task(pid)
        user_working_elsewhere(span)
        wakeups.update(wakeups_between(before, switches_by_task(pid), span, per=60.0))
    start = counts()
    by_process = cpu_percent_by_process(pid, seconds, wait=wait)
    end = counts()
    return {"seconds": seconds, "cpu": sum(by_process.values()), "by process": by_process,
            "start": start, "end": end, "wake-ups": wakeups}


def closed_to_tray(screen, pid, device, seconds):
    """Closes the app's window to the tray and reads the hidden figures over `seconds` (CPU_S
    when None); None when the window did not go."""
    for window in screen.mapped_windows(set(tree(pid))):
        screen.close(window)
    # The hide's own one-off work (the page told it is hidden, freed memory given back) is
    # over before the hidden figures are read.
    time.sleep(HIDE_SETTLE_S)
    if screen.mapped_windows(set(tree(pid))):
        return None
    hidden = hidden_figures(pid, seconds or CPU_S)
    hidden["timer still running"] = device.running_timer() is not None
    return hidden


def start_phases(log_path, started_epoch_ms):
    phases = {}
    for line in read_text(log_path).splitlines():
        match = re.match(r"start-phase (\S+) ([\d.]+)$", line)
        if match and match.group(1) not in phases:
            phases[match.group(1)] = float(match.group(2)) - started_epoch_ms
    return phases


def run_one(kind, command, env, screen, point, column, workdir, service, hidden_seconds=None):
    """One start of the app or of Chromium: the sign-in screen, the password sign-in, the main
    screen; for the app also a timer and the window closed to the tray."""
    log_path = os.path.join(workdir, f"{kind}.log")
    hidden = None
    with open(log_path, "wb") as log:
        started_epoch_ms = time.time() * 1000
        started = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=log, stderr=log)
        try:
            figures, sign_in_buttons = watch_start(screen, process, started, point, column)
            figures["sign-in screen ready"] = figures.pop("first screen ready")
            time.sleep(SETTLE_S)
            pss = pss_by_process(process.pid)
            figures["_mappings"] = pss_by_mapping(process.pid)
            figures["PSS whole tree, sign-in screen (MiB)"] = sum(pss.values())
            figures["resident, pages once, sign-in (MiB)"] = resident_once(process.pid)
            record_shown(figures, "sign-in", screen, process.pid)

            main = None
            if sign_in_buttons:
                submitted = time.monotonic()
                sign_in(column[0], sign_in_buttons[0][0] - 120, service.password)
                main = wait_for(moved_buttons(screen, column, sign_in_buttons))
                if main:
                    figures["sign-in submitted -> main screen ready"] = (
                        time.monotonic() - submitted) * 1000
                    time.sleep(SETTLE_S)
                    figures["_signed_in"] = pss_by_process(process.pid)
                    figures["_signed_in_mappings"] = pss_by_mapping(process.pid)
                    figures["PSS whole tree, signed in (MiB)"] = sum(
                        figures["_signed_in"].values())
                    figures["resident, pages once, signed in (MiB)"] = resident_once(
                        process.pid)
            if main:
                device = OtherDevice(service)
                click(column[0], (main[0][0] + main[0][1]) // 2)  # "Start this work"
                if wait_for(device.running_timer, limit=10.0):
                    time.sleep(SETTLE_S)  # the card's change to the running look is over
                    record_shown(figures, "main screen, timer", screen, process.pid)
                    with another_window_focused(screen) as beside:
                        if beside:
                            record_shown(figures, "main screen, timer, another window focused",
                                         screen, process.pid)
                    if kind == "app" and not ONLY_SHOWN:
                        hidden = closed_to_tray(screen, process.pid, device, hidden_seconds)
                        if hidden:
                            figures["CPU closed to the tray, timer (% of a core)"] = \
                                hidden["cpu"]
                    if timer := device.running_timer():
                        device.stop_timer(timer["id"])
        finally:
            end_process(process)
    return figures, pss, start_phases(log_path, started_epoch_ms), hidden


def run_restore(command, env, screen, point, column, workdir):
    """The app started with the login in the keyring: exec -> main screen ready."""
    log_path = os.path.join(workdir, "app-restore.log")
    with open(log_path, "wb") as log:
        started = time.monotonic()
        process = subprocess.Popen(command, env=env, stdout=log, stderr=log)
        try:
            figures, _ = watch_start(screen, process, started, point, column)
        finally:
            end_process(process)
    return figures["first screen ready"]


# --- The page on loopback for Chromium -------------------------------------------------------

def serve_page(dist):
    handler = functools.partial(QuietHandler, directory=dist)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# --- Output ----------------------------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    if len(values) < 2:
        return ""
    return f"{min(values):,.1f}–{max(values):,.1f}"


def show(value, digits=1):
    return "–" if value is None else f"{value:,.{digits}f}"


def print_hidden(hidden):
    if not hidden:
        print("app hidden with a timer: no figures (the timer did not start or the window "
              "did not close)")
        return
    print(f"app closed to the tray with a timer running, {hidden['seconds']:g} s: "
          f"CPU {hidden['cpu']:.3f} % of a core"
          + ("" if hidden["timer still running"] else " (the timer had stopped by the end)"))
    print("  CPU by process: " + ", ".join(
        f"{name} {share:.3f} %" for name, share in sorted(hidden["by process"].items())))
    for label, (pss, threads, fds) in (("start", hidden["start"]), ("end", hidden["end"])):
        print(f"  {label:5}  PSS {pss:7.1f} MiB   threads {threads:4}   descriptors {fds:4}")
    woke = sorted(((key, rate) for key, rate in hidden.get("wake-ups", {}).items() if rate > 0),
                  key=lambda item: -item[1])
    print("  threads that woke, by process (wake-ups per minute): " + (", ".join(
        f"{process}/{thread} {rate:.1f}" for (process, thread), rate in woke) or "none"))


def print_table(app_runs, chromium_runs):
    names = list(dict.fromkeys(name for run in app_runs + chromium_runs for name in run
                               if not name.startswith("_")))
    width = max([40] + [len(name) for name in names])
    print(f"{'figure':{width}} {'app':>9} {'chromium':>9} {'ratio':>6}   spread of the runs "
          "(app; chromium)")
    for name in names:
        app_values = [run.get(name) for run in app_runs]
        other_values = [run.get(name) for run in chromium_runs]
        app, other = median(app_values), median(other_values)
        ratio = app / other if app is not None and other else None
        digits = 2 if "CPU" in name or "frames" in name else 1
        print(f"{name:{width}} {show(app, digits):>9} {show(other, digits):>9} {show(ratio, 2):>6}"
              f"   {spread(app_values) or '–'}; {spread(other_values) or '–'}")


def print_frames(runs):
    """What each window drew with the window shown, in every round."""
    print("shown: frames the window drew (X damage), CPU and wake-ups by process:")
    for kind, kind_runs in runs.items():
        for index, run in enumerate(kind_runs):
            for screen_name, (cpu, damage, wakeups) in run.get("_shown", {}).items():
                text = damage.describe() if damage else "no window mapped"
                print(f"  {kind:8} round {index + 1}, {screen_name:18} {text}")
                print("    CPU by process: " + ", ".join(
                    f"{name} {share:.2f} %" for name, share in sorted(cpu.items())
                    if share > 0))
                print("    thread wake-ups per second by process: " + ", ".join(
                    f"{name} {rate:.0f}" for name, rate in sorted(by_process(wakeups).items())))
                busiest = sorted(wakeups.items(), key=lambda item: -item[1])[:BUSIEST_THREADS]
                print("    busiest threads (wake-ups per second): " + ", ".join(
                    f"{process}/{thread} {rate:.0f}" for (process, thread), rate in busiest))


def print_breakdown(title, runs):
    names = sorted({name for run in runs for name in run})
    print(title)
    for name in names:
        print(f"  {name:28} {show(median([run.get(name) for run in runs])):>8}")


def reduced_motion_config(workdir):
    """A GTK configuration directory whose settings turn animations off: WebKit then tells the
    page that the user prefers reduced motion."""
    config = os.path.join(workdir, "config")
    os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
    with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w", encoding="utf-8") as settings:
        settings.write("[Settings]\ngtk-enable-animations=0\n")
    return config


def main():
    build = os.path.abspath(sys.argv[1])
    # Another build of the app (an earlier commit's, say) against the same page and service.
    app_binary = os.environ.get("BENCH_APP_BINARY") or os.path.join(build, "host", "hourglade")
    dist = cmake_cache_value(build, "HOURGLADE_PAGE_DIST")
    chromium = shutil.which("chromium")
    workdir = tempfile.mkdtemp(prefix="bench-side-by-side-")
    desktop = Desktop()  # a panel for the app's tray item on the session bus
    server, page_origin = serve_page(dist)
    service = LocalService(
        os.path.join(build, "localservice", "hourglade-localservice"),
        os.path.join(os.environ["XDG_DATA_HOME"], "hourglade-local"), workdir,
        cmake_cache_value(build, "HOURGLADE_AUTH_PUBLIC_KEY"), ["--allow-origin", page_origin])
    screen = XScreen()
    width, height = screen.gdk_root.get_width(), screen.gdk_root.get_height()
    left, top = (width - WINDOW_W) // 2, (height - WINDOW_H) // 2
    point = (left + 20, top + WINDOW_H // 2)  # in both windows' page, left of its content
    # Through both windows' buttons, clear of their labels.
    column = (left + 90, top, WINDOW_H)

    app_env = dict(os.environ, HOURGLADE_START_TRACE="1", GDK_BACKEND="x11")
    # Extra variables for the app alone ("NAME=VALUE ..."), to measure a setting's effect.
    app_env.update(item.split("=", 1) for item in os.environ.get("BENCH_APP_ENV", "").split())
    if REDUCED_MOTION:
        app_env["XDG_CONFIG_HOME"] = reduced_motion_config(workdir)
    runs = {"app": [], "chromium": []}
    memory = {"app": [], "chromium": []}
    phases = []
    hidden = None
    try:
        for round_index in range(ROUNDS):
            last = round_index == ROUNDS - 1
            forget_login()
            figures, pss, phase, hidden_run = run_one(
                "app", [app_binary], app_env, screen, point, column, workdir, service,
                hidden_seconds=HIDDEN_S if last else None)
            if not ONLY_SHOWN:
                figures["exec -> main screen after a restore"] = run_restore(
                    [app_binary], app_env, screen, point, column, workdir)
            runs["app"].append(figures)
            memory["app"].append(pss)
            phases.append(phase)
            hidden = hidden_run if last else hidden
            profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=workdir)
            command = [chromium, f"--app={page_origin}/", f"--user-data-dir={profile}",
                       "--no-first-run", "--no-default-browser-check",
                       "--ignore-certificate-errors",  # the local service's own CA
                       f"--window-position={left},{top}",
                       f"--window-size={WINDOW_W},{WINDOW_H}"]
            if REDUCED_MOTION:
                command.append("--force-prefers-reduced-motion")
            if os.geteuid() == 0:
                command.append("--no-sandbox")  # Chromium refuses to run as root otherwise
            figures, pss, _, _ = run_one("chromium", command, dict(os.environ), screen, point,
                                         column, workdir, service)
            runs["chromium"].append(figures)
            memory["chromium"].append(pss)
            print(f"round {round_index + 1}/{ROUNDS} done", flush=True)
    finally:
        service.stop()
        server.shutdown()
        desktop.close()

    motion = ", reduced motion" if REDUCED_MOTION else ""
    print(f"Side by side: the app vs the same page in chromium --app "
          f"({ROUNDS} alternating rounds, CPU over {CPU_S:g} s{motion}, times in ms from exec)")
    print_table(runs["app"], runs["chromium"])
    print_frames(runs)
    if not ONLY_SHOWN:
        print_hidden(hidden)
    print_breakdown("app PSS by process (MiB, median):", memory["app"])
    print_breakdown("chromium PSS by process (MiB, median):", memory["chromium"])
    for kind in ("app", "chromium"):
        print_breakdown(f"{kind} PSS by process, signed in (MiB, median):",
                        [run["_signed_in"] for run in runs[kind] if "_signed_in" in run])
    for kind in ("app", "chromium"):
        for key, screen_name in (("_mappings", "sign-in"), ("_signed_in_mappings", "signed in")):
            mappings = runs[kind][-1].get(key, {})
            top = sorted(mappings.items(), key=lambda item: -item[1])[:MAPPINGS_SHOWN]
            print(f"{kind} PSS by mapping, {screen_name}, last run (MiB, largest "
                  f"{MAPPINGS_SHOWN}):")
            for name, mib in top:
                print(f"  {name[:40]:40} {mib:7.1f}")
    print("app start phases (ms from exec, median):")
    for name in sorted({n for p in phases for n in p},
                       key=lambda n: median([p.get(n) for p in phases]) or 0):
        values = [p.get(name) for p in phases]
        print(f"  {name:28} {show(median(values)):>8}   {spread(values)}")
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
