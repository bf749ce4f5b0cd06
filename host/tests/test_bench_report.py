"""The side-by-side bench's report: it is printed only after every round has run (a quarter of
an hour), so a fault in it loses the whole run. Fed figures shaped as the rounds record them."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_side_by_side as bench  # noqa: E402
from x_damage import DamageFigures  # noqa: E402


def shown_round(cpu, frames, wakeups):
    """One window's figures for one round, as record_shown leaves them."""
    damage = DamageFigures(seconds=30.0, frames=frames, rectangles=frames, areas=[(112, 31)] * frames)
    return {
        "CPU shown, main screen, timer (% of a core)": sum(cpu.values()),
        "frames/s shown, main screen, timer": damage.frames_per_second,
        "_shown": {"main screen, timer": (cpu, damage, wakeups)},
    }


class BenchReport(unittest.TestCase):
    def report(self, *printers):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            for printer in printers:
                printer()
        return out.getvalue()

    def test_shown_rows_with_frames_cpu_and_wakeups(self):
        app = shown_round({"hourglade": 0.4, "WebKitWebProces": 0.6},
                          30, {("hourglade", "hourglade"): 20.0,
                               ("hourglade", "VBlankMonitor"): 28.0,
                               ("WebKitWebProces", "WebKitWebProces"): 11.5})
        chromium = shown_round({"chromium": 1.2}, 30, {("chromium", "chromium"): 40.0})
        runs = {"app": [app, app], "chromium": [chromium, chromium]}
        text = self.report(lambda: bench.print_table(runs["app"], runs["chromium"]),
                           lambda: bench.print_frames(runs))
        self.assertRegex(text, r"CPU shown, main screen, timer \(% of a core\)\s+1\.00\s+1\.20\s+0\.83")
        self.assertIn("1.00 frames/s (30 frames, 30 rectangles in 30.0 s), median frame 112×31", text)
        self.assertIn("CPU by process: WebKitWebProces 0.60 %, hourglade 0.40 %", text)
        # Wake-ups summed by process, then the busiest threads.
        self.assertIn("thread wake-ups per second by process: WebKitWebProces 12, hourglade 48", text)
        self.assertIn("busiest threads (wake-ups per second): hourglade/VBlankMonitor 28, "
                      "hourglade/hourglade 20, WebKitWebProces/WebKitWebProces 12", text)

    def test_a_window_that_never_mapped(self):
        run = {"CPU shown, sign-in (% of a core)": 0.9, "frames/s shown, sign-in": None,
               "_shown": {"sign-in": ({"hourglade": 0.9}, None, {})}}
        text = self.report(lambda: bench.print_frames({"app": [run], "chromium": []}))
        self.assertIn("sign-in            no window mapped", text)

    def test_hidden_figures_or_their_absence(self):
        hidden = {"seconds": 600.0, "cpu": 0.11, "timer still running": True,
                  "by process": {"hourglade": 0.07, "WebKitWebProces": 0.04},
                  "start": (204.1, 34, 74), "end": (202.5, 29, 71),
                  "wake-ups": {("hourglade", "pool-spawner"): 0.0, ("hourglade", "hourglade"): 2.5,
                               ("hourglade", "hg-monitor"): 12.0}}
        text = self.report(lambda: bench.print_hidden(hidden), lambda: bench.print_hidden(None))
        self.assertIn("app closed to the tray with a timer running, 600 s: CPU 0.110 % of a core\n", text)
        self.assertIn("end    PSS   202.5 MiB   threads   29   descriptors   71", text)
        # Every thread that woke, the most often first; those that slept throughout left out.
        self.assertIn("threads that woke, by process (wake-ups per minute): "
                      "hourglade/hg-monitor 12.0, hourglade/hourglade 2.5\n", text)
        self.assertIn("app hidden with a timer: no figures", text)

    def test_wakeups_of_threads_that_come_and_go(self):
        before = {10: (("hourglade", "hourglade"), 500), 11: (("hourglade", "hourglade"), 900),
                  12: (("hourglade", "gdbus"), 40)}
        # Thread 11 ended, thread 13 began, thread 12's task id now names another thread.
        after = {10: (("hourglade", "hourglade"), 560), 13: (("hourglade", "hourglade"), 30),
                 12: (("hourglade", "pool-spawner"), 6)}
        self.assertEqual(bench.wakeups_between(before, after, 60.0, per=60.0),
                         {("hourglade", "hourglade"): 90.0, ("hourglade", "pool-spawner"): 6.0})


if __name__ == "__main__":
    unittest.main()
