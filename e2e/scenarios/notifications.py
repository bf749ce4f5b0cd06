"""What the desktop tells the user while the window is closed to the tray: an idle stop goes out
as one notification with the window's own notice, and a click on it brings the window back;
the user's own stop from the tray, and anything while the window is shown, is not notified."""

import time

from harness.registry import scenario
from harness.user import start_guarded_timer
from harness.waiting import wait_until
from harness.xwindows import XWindows
from scenarios.timer import IDLE_NOTICE, answered, signed_in_with_studio

SETTLE_S = 3  # after the page's reload, time enough for a notification to arrive


def close_to_tray(world, xwindows):
    pid = world.app_pids[-1]
    for x_window in xwindows.mapped_windows({pid}):
        xwindows.close(x_window)
    wait_until("the window to be hidden", lambda: not xwindows.mapped_windows({pid}))


def page_reloaded_after(world, count):
    """Waits until the page has asked the service for the timer more than `count` times since
    (its reload after the host's event), then a little longer."""
    wait_until("the page's reload",
               lambda: len(world.service.requests("/api/v1/timer", "GET")) > count)
    time.sleep(SETTLE_S)


@scenario(limit=120)
def idle_stop_while_hidden_is_notified_and_the_notification_opens_the_window(world):
    window, other, _workspace, project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Reading papers", project["name"])
    timer = other.running_timer()
    xwindows = XWindows()
    close_to_tray(world, xwindows)

    world.desktop.user_idle_for(301)
    wait_until("the idle stop", lambda: answered(world, "/api/v1/timer/stop", timer["id"]))
    wait_until("a notification", world.desktop.notifications_received, limit=20)
    time.sleep(SETTLE_S)
    sent = world.desktop.notifications_received()
    assert len(sent) == 1, sent
    notification = sent[0]
    assert (notification["summary"], notification["body"]) == ("Hourglade", IDLE_NOTICE), sent
    assert notification["desktop_entry"] == "com.hourglade.desktop", notification
    assert notification["image_path"] == "com.hourglade.desktop", notification  # the app's icon
    assert "default" in notification["actions"][::2], notification

    world.desktop.click_notification(notification)
    pid = world.app_pids[-1]
    wait_until("the window to come back", lambda: xwindows.mapped_windows({pid}))
    window.wait_for_text(IDLE_NOTICE, limit=10)
    assert len(world.desktop.notifications_received()) == 1


@scenario(limit=150)
def stops_the_user_sees_or_made_are_not_notified(world):
    window, other, _workspace, project = signed_in_with_studio(world)

    # An idle stop with the window shown: the window says it, the desktop does not.
    start_guarded_timer(world, window, "Reading papers", project["name"])
    timer = other.running_timer()
    world.desktop.user_idle_for(301)
    window.wait_for_text(IDLE_NOTICE, limit=20)
    assert answered(world, "/api/v1/timer/stop", timer["id"])
    time.sleep(SETTLE_S)
    assert world.desktop.notifications_received() == []

    # The user's own stop from the tray, with the window closed to it.
    world.desktop.user_active()
    window.button("Start this work")
    start_guarded_timer(world, window, "Writing the report", project["name"])
    timer = other.running_timer()
    close_to_tray(world, XWindows())
    reloads = len(world.service.requests("/api/v1/timer", "GET"))
    world.desktop.click_tray_menu("Stop timer")
    stops = wait_until("the tray's stop",
                       lambda: answered(world, "/api/v1/timer/stop", timer["id"]))
    assert [(b["reason"], s) for b, s in stops] == [("user", 200)], stops
    page_reloaded_after(world, reloads)
    assert world.desktop.notifications_received() == []
