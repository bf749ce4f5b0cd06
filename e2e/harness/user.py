"""What the user does in the window, step by step, and what they read there."""

import re

from .service import DEMO_EMAIL
from .waiting import wait_until

TRAY_TIME = re.compile(r"^ (\d+):(\d\d)$")  # a space, hours, ":", two-digit minutes


def sign_in_with_password(world, window, limit=15.0):
    window.wait_for("main.login-shell")
    window.type_into(window.field("Email"), DEMO_EMAIL)
    window.type_into(window.field("Password"), world.service.password)
    window.click(window.button("Sign in"))
    window.wait_for("main.app-shell", limit=limit)


def choose_option(window, select_css, label):
    """Picks the option with this text in a select element, as a click on it does."""
    def probe():
        for option in window.find_all(select_css + " option"):
            if window.element_text(option).strip() == label:
                return option
        return None
    window.click(wait_until(f"the option {label!r}", probe))


def start_timer(window, work, project=None):
    """Names the work, picks the project and presses "Start this work"; waits for the running
    timer card."""
    # The card is shown before the workspace's projects have arrived; until then it is read-only.
    window.wait_for(".start-button:enabled")
    field = window.wait_for(".work-description input:enabled")
    window.type_into(field, work)
    if project is not None:
        choose_option(window, ".work-fields .select-wrap select", project)
    window.click(window.button("Start this work"))
    window.button("Stop and save")


def start_guarded_timer(world, window, work, project=None):
    """Starts the timer and waits until the host guards it: its running time is in the tray."""
    start_timer(window, work, project)
    wait_until("the tray to show the running time", lambda: tray_minutes(world) == 0)


def open_tab(window, name):
    window.click(window.button(name))


def entry_rows(window):
    """Today's entries as the entries view lists them: [description, time span, duration]."""
    return window.execute("""
        return [...document.querySelectorAll('.entry-row')].map((row) => [
          row.querySelector('.entry-main strong').textContent,
          row.querySelector('.entry-main span').textContent,
          row.querySelector('.entry-duration').textContent]);""")


def tray_minutes(world):
    """The running time the tray shows, in whole minutes, or None when it shows none."""
    match = TRAY_TIME.match(world.desktop.tray_title())
    return None if match is None else int(match[1]) * 60 + int(match[2])
