"""The window beside the user's other work: the tracking pulse moves while the window has the
keyboard focus and rests while another application's window has it, and moves again, in step,
when the window takes the focus back."""

import os
import subprocess
import sys
import time

from harness.processes import end_process
from harness.registry import scenario
from harness.user import sign_in_with_password, start_timer
from harness.waiting import wait_until
from harness.xwindows import XWindows

OTHER_WINDOW = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "desktops", "other_window.py")
STEP_GAP_S = 0.5  # several of the pulse's steps (twelve a second) apart

# What the page holds of the pulse: whether the document has the focus, the running rings'
# moments within their cycle, and the running time.
READ_PULSE = """
  return {
    focused: document.hasFocus(),
    rings: document.getAnimations()
      .filter((a) => a.animationName === 'tracking-pulse')
      .map((a) => [a.playState, a.currentTime]),
    time: document.querySelector('.running-strip strong').textContent,
  };"""


def focus(window_id):
    """Gives the keyboard focus to the X window, as a click on it does on a desktop."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)], check=True, timeout=10)


def two_readings(window):
    first = window.execute(READ_PULSE)
    time.sleep(STEP_GAP_S)
    return first, window.execute(READ_PULSE)


def pulse_moving(window):
    """Two readings when the page has the focus and both rings, held in step, have moved on
    between them; None otherwise."""
    first, later = two_readings(window)
    for reading in (first, later):
        rings = reading["rings"]
        if not reading["focused"] or len(rings) != 2 or rings[0] != rings[1] or \
                rings[0][0] != "paused":
            return None
    return (first, later) if first["rings"][0][1] != later["rings"][0][1] else None


def pulse_resting(window):
    """Two readings when the page has not the focus and no ring runs in either; None
    otherwise."""
    first, later = two_readings(window)
    return (first, later) if not any(r["focused"] or r["rings"] for r in (first, later)) else None


@scenario(limit=120)
def pulse_rests_while_another_window_has_the_focus(world):
    window = world.start_app()
    sign_in_with_password(world, window)
    start_timer(window, "Reading the brief")
    screen = XWindows()
    app_windows = wait_until("the app's window on the screen",
                             lambda: screen.mapped_windows(set(world.app_pids)))
    focus(app_windows[0])
    wait_until("the pulse to move while the window has the focus",
               lambda: pulse_moving(window))

    other = subprocess.Popen([sys.executable, OTHER_WINDOW], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
    try:
        other_windows = wait_until("the other window on the screen",
                                   lambda: screen.mapped_windows({other.pid}))
        focus(other_windows[0])
        wait_until("the pulse to rest while another window has the focus",
                   lambda: pulse_resting(window))
        # It stays at rest while the running time keeps its second.
        before = window.execute(READ_PULSE)
        wait_until("the running time to go on while the pulse rests",
                   lambda: (now := window.execute(READ_PULSE))["time"] != before["time"] and now,
                   limit=5)
        assert pulse_resting(window), "the pulse moved without the focus"

        focus(app_windows[0])
        first, later = wait_until("the pulse to move again with the focus back",
                                  lambda: pulse_moving(window), limit=5)
        assert first["rings"][0] == first["rings"][1], first
    finally:
        end_process(other)
