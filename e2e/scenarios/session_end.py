"""The app ended with a timer running other than from its own menu: the system asks it to end
(SIGTERM, as at shutdown or `systemctl --user stop`), its session hangs up (SIGHUP, sent to a
session's processes right after SIGTERM when logind ends the session), the desktop session ends
and its bus daemon goes away, or GNOME's session manager logs the user out. Each way, the stop
on quit must reach the service before the process is gone, also when the service takes a
second to answer, as a service on the internet can, and also when the system asks more than
once while that stop is out (a logout's SIGTERM and SIGHUP, an interrupt after a SIGTERM, a
logout after a SIGTERM)."""

import os
import signal
import threading
import time

from harness.registry import scenario
from harness.world import QUIT_BOUND_S
from harness.user import start_guarded_timer
from harness.waiting import wait_until

from .timer import answered, signed_in_with_studio

SLOW_NETWORK_S = 1.0  # well inside the stop on quit's own 3 s


def ended_with_a_running_timer(world, what, end):
    """Starts a timer, slows the service down and ends the app with end(world, pid); checks
    that the stop on quit reached the service."""
    window, other, _workspace, _project = signed_in_with_studio(world)
    start_guarded_timer(world, window, f"Work until {what}")
    timer = other.running_timer()

    world.service.pause()
    network = threading.Timer(SLOW_NETWORK_S, world.service.resume)
    network.start()
    try:
        seconds = world.end_app(lambda pid: end(world, pid), what)
    finally:
        network.join()
    stops = wait_until(f"the stop on quit on the service after {what}",
                       lambda: answered(world, "/api/v1/timer/stop", timer["id"]), limit=5)
    assert [(b["reason"], s) for b, s in stops] == [("exit", 200)], stops
    assert other.running_timer() is None
    assert seconds < QUIT_BOUND_S + SLOW_NETWORK_S, f"ending by {what} took {seconds:.2f} s"


def send_signal(number):
    return lambda _world, pid: os.kill(pid, number)


def send_signals(*numbers):
    """The signals one right after the other, as logind sends SIGTERM and SIGHUP."""
    def send(_world, pid):
        for number in numbers:
            os.kill(pid, number)
    return send


def sigterm_every_100_ms(_world, pid):
    """SIGTERM again and again, every 100 ms for 5 s or until the process is gone, as a
    supervisor that keeps asking does: none of them may cut the stop short or hold the app
    past the stop's own bound."""
    def send():
        for _ in range(50):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            time.sleep(0.1)
    threading.Thread(target=send, daemon=True).start()


def signal_then_logout(world, pid):
    os.kill(pid, signal.SIGTERM)
    world.desktop.end_session()


# (scenario name, what ends the app, how, the desktop's options)
ENDINGS = [
    ("sigterm_with_a_running_timer_stops_it_on_the_service", "SIGTERM",
     send_signal(signal.SIGTERM), {}),
    ("sighup_with_a_running_timer_stops_it_on_the_service", "SIGHUP",
     send_signal(signal.SIGHUP), {}),
    ("sigterm_then_sighup_with_a_running_timer_stops_it_on_the_service", "SIGTERM then SIGHUP",
     send_signals(signal.SIGTERM, signal.SIGHUP), {}),
    ("sigterm_then_sigint_with_a_running_timer_stops_it_on_the_service", "SIGTERM then SIGINT",
     send_signals(signal.SIGTERM, signal.SIGINT), {}),
    ("sigterm_every_100_ms_with_a_running_timer_stops_it_on_the_service",
     "SIGTERM every 100 ms", sigterm_every_100_ms, {}),
    ("session_bus_end_with_a_running_timer_stops_it_on_the_service",
     "the end of the session bus", lambda world, _pid: world.desktop.end_session_bus(), {}),
    # The session manager asks the app whether the session may end, then ends it.
    ("logout_through_the_session_manager_with_a_running_timer_stops_it_on_the_service",
     "the logout", lambda world, _pid: world.desktop.end_session(), {"session_manager": True}),
    ("sigterm_then_logout_with_a_running_timer_stops_it_on_the_service",
     "SIGTERM then the logout", signal_then_logout, {"session_manager": True}),
    # The user logs out anyway while the app holds the logout back: the session manager
    # ends the session (or stops the client) with the stop on quit still out.
    ("logout_anyway_with_a_running_timer_stops_it_on_the_service", "the logout anyway",
     lambda world, _pid: world.desktop.end_session(anyway=True), {"session_manager": True}),
]


@scenario(limit=60)
def sigterm_every_100_ms_with_the_service_unreachable_still_ends_in_time(world):
    """Signals that keep coming neither hold the app past the stop on quit's own bound nor,
    once that bound is over, keep it from ending."""
    window, other, _workspace, _project = signed_in_with_studio(world)
    start_guarded_timer(world, window, "Offline work until the shutdown")
    assert other.running_timer() is not None

    world.service.pause()  # connections are taken but never answered
    try:
        seconds = world.end_app(lambda pid: sigterm_every_100_ms(world, pid),
                                "SIGTERM every 100 ms, the service unreachable")
    finally:
        world.service.resume()
    assert seconds < QUIT_BOUND_S, f"ending with the service unreachable took {seconds:.2f} s"


def registered(what, end):
    return lambda world: ended_with_a_running_timer(world, what, end)


for _name, _what, _end, _desktop in ENDINGS:
    scenario(limit=60, name=_name, **_desktop)(registered(_what, _end))
