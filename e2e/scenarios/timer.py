"""The timer: started in the window, guarded by the host, seen in the tray and on the service,
stopped from the tray, for idleness and at quit; kept alive on a desktop without idle time; and
a timer of another device."""

import time

from harness.registry import scenario
from harness.world import QUIT_BOUND_S
from harness.user import (choose_option, entry_rows, open_tab, sign_in_with_password,
                          start_guarded_timer, tray_minutes)
from harness.waiting import wait_until

IDLE_NOTICE = "Stopped after 5 minutes idle, the idle time wasn't counted."
POLL_S = 30  # the page looks for other devices' timers this often
LEASE_S = 45  # the service ends a timer that had no heartbeat for this long


def signed_in_with_studio(world):
    """The app started and signed in; the demo user's first workspace and one of its projects."""
    other = world.other_device()
    workspace = other.session()["workspaces"][0]
    project = other.catalog(workspace["id"])["projects"][0]
    window = world.start_app()
    sign_in_with_password(world, window)
    return window, other, workspace, project


def answered(world, path, timer_id):
    """The service's answers to the host's requests on `path` about this timer."""
    return [(r["body"], r["status"]) for r in world.service.requests(path, "POST")
            if (r["body"] or {}).get("timerId") == timer_id]


def one_idle_stop_at_the_start(world, other, workspace, timer, work, idle_range):
    """The service got exactly one idle stop of the timer, with idleSeconds in `idle_range`
    (low, high), answered 200; ended that long before the stop, that is at its start, it left
    no entry. Gives the stop's body."""
    stops = answered(world, "/api/v1/timer/stop", timer["id"])
    assert len(stops) == 1, stops
    body, status = stops[0]
    low, high = idle_range
    assert body["reason"] == "idle" and low <= body["idleSeconds"] <= high, body
    assert status == 200 and other.running_timer() is None
    assert not [e for e in other.entries(workspace["id"]) if e["description"] == work]
    return body


@scenario(limit=150)
def timer_with_work_and_project_runs_in_the_tray_and_stops_from_it(world):
    window, other, workspace, project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Writing the report", project["name"])

    timer = other.running_timer()
    assert (timer["description"], timer["projectId"]) == ("Writing the report", project["id"])
    assert timer["originDeviceId"] != other.device_id
    wait_until("a heartbeat the service accepts",
               lambda: [s for _b, s in answered(world, "/api/v1/timer/heartbeat", timer["id"])
                        if s == 200])

    wait_until("the tray to show a minute", lambda: tray_minutes(world) == 1, limit=80)
    world.desktop.click_tray_menu("Stop timer")
    stops = wait_until("the tray's stop on the service",
                       lambda: answered(world, "/api/v1/timer/stop", timer["id"]))
    assert [(b["reason"], s) for b, s in stops] == [("user", 200)], stops
    assert other.running_timer() is None
    saved = [e for e in other.entries(workspace["id"]) if e["description"] == "Writing the report"]
    assert [(e["projectId"], e["durationMinutes"]) for e in saved] == [(project["id"], 1)], saved

    window.button("Start this work")
    open_tab(window, "Entries")
    wait_until("the entry in the window",
               lambda: [r for r in entry_rows(window) if r[0] == "Writing the report"])
    wait_until("the tray's time to go", lambda: world.desktop.tray_title() == "")
    # The panel was told of each change, not only able to read it.
    announced = wait_until("the panel to hear the time go",
                           lambda: (t := world.desktop.announced_titles()) and t[-1] == "" and t)
    assert " 0:00" in announced and " 0:01" in announced, announced


@scenario(limit=90)
def idle_user_stops_the_timer_backdated_with_a_notice(world):
    window, other, workspace, project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Reading papers", project["name"])
    timer = other.running_timer()
    wait_until("a heartbeat", lambda: answered(world, "/api/v1/timer/heartbeat", timer["id"]))

    world.desktop.user_idle_for(301)
    window.wait_for_text(IDLE_NOTICE, limit=20)
    one_idle_stop_at_the_start(world, other, workspace, timer, "Reading papers", (300, 320))
    window.button("Start this work")


@scenario(limit=60)
def quit_with_a_running_timer_stops_it_on_the_service(world):
    window, other, _workspace, _project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Quick fix")
    timer = other.running_timer()

    seconds = world.quit_from_tray()
    assert seconds < QUIT_BOUND_S, f"quit took {seconds:.2f} s"
    stops = answered(world, "/api/v1/timer/stop", timer["id"])
    assert [(b["reason"], s) for b, s in stops] == [("exit", 200)], stops
    assert other.running_timer() is None


@scenario(limit=60)
def quit_with_the_service_unreachable_still_ends_in_time(world):
    window, other, _workspace, _project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Offline work")
    assert other.running_timer() is not None

    world.service.pause()  # connections are taken but never answered
    try:
        seconds = world.quit_from_tray()
    finally:
        world.service.resume()
    assert seconds < QUIT_BOUND_S, f"quit with the service unreachable took {seconds:.2f} s"


@scenario(limit=150)
def timer_of_another_device_appears_and_goes_with_the_poll(world):
    window, other, workspace, _project = signed_in_with_studio(world)
    window.button("Start this work")
    timer = other.start_timer(workspace["id"], "Call with the client")

    window.button("Stop and save", limit=POLL_S + 10)
    assert "Tracking now" in window.visible_text()
    work = window.execute("return document.querySelector('.work-description input').value")
    assert work == "Call with the client", work
    # Not this device's timer: the host does not guard it, so the tray shows no time.
    assert world.desktop.tray_title() == ""
    assert not answered(world, "/api/v1/timer/heartbeat", timer["id"])

    other.stop_timer(timer["id"])
    window.button("Start this work", limit=POLL_S + 10)


@scenario(limit=90)
def start_refused_for_a_web_timer_in_another_workspace_can_be_stopped_from_the_window(world):
    """Seconds before the user presses Start in one workspace, a timer was started on the web in
    the other. The service refuses the start and names that timer; the window takes it over
    with its workspace, and the user stops it from the window, well before the page's poll."""
    other = world.other_device()
    world.service.set_role("Client archive", "member")
    workspaces = {w["name"]: w for w in other.session()["workspaces"]}
    studio, archive = workspaces["Studio"], workspaces["Client archive"]
    project = other.catalog(studio["id"])["projects"][0]
    window = world.start_app()
    sign_in_with_password(world, window)

    window.wait_for(".workspace-picker select:enabled")
    choose_option(window, ".workspace-picker select", "Client archive")
    window.wait_for(".start-button:enabled")
    field = window.wait_for(".work-description input:enabled")
    window.type_into(field, "Archive sorting")
    timer = other.start_timer(studio["id"], "Planning on the web", project["id"])

    window.click(window.button("Start this work"))
    window.wait_for_text("already running", limit=10)
    stop = window.wait_for(".stop-button:enabled", limit=POLL_S / 2)
    selected = window.execute("return document.querySelector('.workspace-picker select').value")
    assert selected == studio["id"] != archive["id"], selected
    window.click(stop)

    stops = wait_until("the window's stop on the service",
                       lambda: answered(world, "/api/v1/timer/stop", timer["id"]))
    assert [(b["reason"], s) for b, s in stops] == [("user", 200)], stops
    assert other.running_timer() is None
    window.button("Start this work")


@scenario(limit=150, service_args=("--timer-lease", str(LEASE_S)),
          idle_monitor=False)
def timer_outlives_the_lease_on_a_desktop_without_idle_time(world):
    """The desktop tells the app nothing about the user's input. The user is working all the
    same, so the app keeps the timer alive on the service with its heartbeats."""
    window, other, _workspace, _project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Working on a quiet desktop")
    timer = other.running_timer()
    started = time.monotonic()

    def heartbeats():
        return [s for _b, s in answered(world, "/api/v1/timer/heartbeat", timer["id"])]

    # Past the lease, and past the page's next look at the timer after it.
    while (elapsed := time.monotonic() - started) < LEASE_S + POLL_S + 5:
        running = other.running_timer()
        assert running is not None and running["id"] == timer["id"], \
            f"the service ended the timer after {elapsed:.0f} s; heartbeats: {heartbeats()}"
        time.sleep(5)
    assert heartbeats().count(200) >= 2, heartbeats()
    assert window.find_all(".stop-button"), "the timer should still run in the window"
    print(f"figure: heartbeats answered in {elapsed:.0f} s with a lease of {LEASE_S} s: "
          f"{heartbeats()}", flush=True)


@scenario(limit=180)
def sleep_is_never_booked_as_work_even_after_the_unlock(world):
    """A sleep of two minutes leaves the timer alone, in the app and on the service, whose clock
    goes on through the sleep. A sleep of an hour ends it at the moment the lid closed, although
    the user types (unlocks the screen) as soon as the machine wakes: the first look after the
    wake posts the idle stop with the hour as the idle time."""
    window, other, workspace, project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Before the lid closed", project["name"])
    timer = other.running_timer()
    wait_until("a heartbeat", lambda: answered(world, "/api/v1/timer/heartbeat", timer["id"]))

    def beats():
        return len(answered(world, "/api/v1/timer/heartbeat", timer["id"]))

    world.machine_slept_for(120)
    world.service.clock_moved_on(120)
    before = beats()
    wait_until("a heartbeat after the short sleep", lambda: beats() > before, limit=45)
    assert not answered(world, "/api/v1/timer/stop", timer["id"]), "a short sleep stopped it"
    # The service ends a lapsed timer at the user's next request: this one, for instance.
    running = other.running_timer()
    assert running is not None and running["id"] == timer["id"], \
        "the service ended the timer over a short sleep"

    world.machine_slept_for(3600)
    world.desktop.user_active()  # the unlock after the wake is input
    window.wait_for_text(IDLE_NOTICE, limit=30)
    # Ended an hour before the stop, that is at its start: the sleep is not saved as work.
    body = one_idle_stop_at_the_start(world, other, workspace, timer, "Before the lid closed",
                                      (3600, 3660))
    print(f"figure: idle stop after a 3600 s sleep with idleSeconds {body['idleSeconds']}",
          flush=True)
