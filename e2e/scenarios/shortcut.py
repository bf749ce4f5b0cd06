"""The desktop's shortcut: `hourglade --action=toggle`, run as a second process the way a key
bound in the desktop's keyboard settings runs it, starts a timer with the card's drafts while
the window is closed, and the next one stops it as the user's own stop."""

import subprocess

from harness.registry import scenario
from harness.user import choose_option, tray_minutes
from harness.waiting import wait_until
from harness.xwindows import XWindows
from scenarios.notifications import close_to_tray
from scenarios.timer import answered, signed_in_with_studio


def toggle_from_a_second_process(world):
    """Runs the shortcut's command; it hands the action to the running app and ends at once."""
    second = subprocess.run([world.app_binary, "--action=toggle"], timeout=20,
                            capture_output=True, text=True)
    assert second.returncode == 0, (second.returncode, second.stderr)
    assert world.desktop.app_pid() == world.app_pids[-1], "no second instance stays"


@scenario(limit=120)
def shortcut_starts_with_the_drafts_and_stops_as_the_user(world):
    window, other, workspace, project = signed_in_with_studio(world)
    window.wait_for(".start-button:enabled")
    window.type_into(window.wait_for(".work-description input:enabled"), "Inbox zero")
    choose_option(window, ".work-fields .select-wrap select", project["name"])
    xwindows = XWindows()
    close_to_tray(world, xwindows)

    toggle_from_a_second_process(world)
    timer = wait_until("the shortcut's timer on the service", other.running_timer)
    assert (timer["description"], timer["projectId"]) == ("Inbox zero", project["id"]), timer
    assert timer["workspaceId"] == workspace["id"], timer
    # This device started it: the host guards it and the tray shows its time.
    wait_until("the tray to show the running time", lambda: tray_minutes(world) == 0)
    assert not xwindows.mapped_windows({world.app_pids[-1]}), "the start needs no window"

    toggle_from_a_second_process(world)
    stops = wait_until("the shortcut's stop on the service",
                       lambda: answered(world, "/api/v1/timer/stop", timer["id"]))
    assert [(b["reason"], b["description"], b["projectId"], s) for b, s in stops] == \
        [("user", "Inbox zero", project["id"], 200)], stops
    assert other.running_timer() is None
    wait_until("the tray's time to go", lambda: world.desktop.tray_title() == "")
    assert not xwindows.mapped_windows({world.app_pids[-1]}), "the stop needs no window"


@scenario(limit=90)
def shortcut_before_sign_in_shows_the_window_and_starts_nothing(world):
    window = world.start_app()
    window.wait_for("main.login-shell")
    xwindows = XWindows()
    close_to_tray(world, xwindows)

    toggle_from_a_second_process(world)
    wait_until("the window to come back", lambda: xwindows.mapped_windows({world.app_pids[-1]}))
    assert not world.service.requests("/api/v1/timer/start", "POST")
