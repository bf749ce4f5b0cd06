"""Remind me to track: a user who works without a timer gets one notification after 10 minutes
of activity, and its button starts a timer with the card's drafts, which withdraws it."""

import threading

from harness.registry import scenario
from harness.user import choose_option
from harness.waiting import wait_until
from scenarios.timer import signed_in_with_studio

TITLE = "No timer is running"


def turn_on_reminders(window):
    """The user opens the header's settings and ticks "Remind me to track"."""
    window.click(window.wait_for("button[title='Settings']"))
    box = "#switches-panel label:nth-of-type(2) input"
    assert "Remind me to track" in window.element_text(window.wait_for("#switches-panel label:nth-of-type(2)"))
    window.click(window.wait_for(box + ":enabled"))
    wait_until("the switch to be on",
               lambda: window.execute(f"return document.querySelector({box!r}).checked"))


class ActiveMinutes:
    """Makes the user's activity pass quickly: the guard's clock moves on by a minute every two
    seconds (each tick counts at most 30 s of it) while the desktop reports fresh input."""

    def __init__(self, world):
        self._world = world
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._done.set()
        self._thread.join()

    def _run(self):
        while not self._done.wait(2):
            self._world.desktop.user_active()
            self._world.guard_clock_moved_on(60)


def reminders(world):
    return [n for n in world.desktop.notifications_received() if n["summary"] == TITLE]


def reminded(world):
    """Signed in, with drafts on the card and reminders on, the user works for ten minutes
    without a timer: gives the window, the other device, the workspace, the project and the
    one reminder."""
    window, other, workspace, project = signed_in_with_studio(world)
    window.wait_for(".start-button:enabled")
    window.type_into(window.wait_for(".work-description input:enabled"), "Quarterly report")
    choose_option(window, ".work-fields .select-wrap select", project["name"])
    turn_on_reminders(window)
    with ActiveMinutes(world):
        sent = wait_until("the reminder", lambda: reminders(world), limit=150)
    reminder = sent[0]
    assert reminder["body"].startswith("You’ve been active for 1"), reminder
    assert reminder["body"].endswith("minutes without a timer."), reminder
    assert "Start timer" in reminder["actions"][1::2], reminder
    assert len(reminders(world)) == 1, "one reminder, not one a tick"
    assert other.running_timer() is None
    return window, other, workspace, project, reminder


def runs_with_the_drafts(timer, workspace, project):
    assert (timer["description"], timer["projectId"]) == ("Quarterly report", project["id"]), timer
    assert timer["workspaceId"] == workspace["id"], timer


@scenario(limit=240)
def working_without_a_timer_is_reminded_once_and_its_button_starts_one(world):
    _window, other, workspace, project, reminder = reminded(world)
    world.desktop.invoke_notification_action(reminder, "Start timer")
    timer = wait_until("the reminder's timer on the service", other.running_timer)
    runs_with_the_drafts(timer, workspace, project)
    assert len(reminders(world)) == 1


@scenario(limit=240)
def a_timer_started_in_the_window_withdraws_the_reminder(world):
    window, other, workspace, project, reminder = reminded(world)
    window.click(window.wait_for(".start-button:enabled"))
    timer = wait_until("the window's timer on the service", other.running_timer)
    runs_with_the_drafts(timer, workspace, project)
    wait_until("the reminder to be withdrawn",
               lambda: reminder["id"] in world.desktop.notifications_withdrawn())
    assert len(reminders(world)) == 1
