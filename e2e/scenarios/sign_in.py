"""Signing in, keeping the login across a restart, signing out, and quitting."""

import time

from harness.keyring import login_is_saved
from harness.registry import scenario
from harness.world import QUIT_BOUND_S
from harness.service import ORIGIN
from harness.user import sign_in_with_password
from harness.waiting import wait_until
from harness.xwindows import XWindows



def token_grants(world, grant_type):
    return [r for r in world.service.requests("/auth/v1/token", "POST")
            if r["query"].get("grant_type") == grant_type]


@scenario(limit=60)
def password_sign_in_is_restored_after_restart(world):
    window = world.start_app()
    sign_in_with_password(world, window)
    assert [r["status"] for r in token_grants(world, "password")] == [200]
    # As a user would: the main screen has loaded before they quit (the saved login is written
    # by then; a quit within the same instant as the sign-in may come before the keyring write).
    window.wait_for(".start-button:enabled")

    quit_seconds = world.quit_from_tray()
    assert quit_seconds < QUIT_BOUND_S, f"quit with nothing guarded took {quit_seconds:.2f} s"

    window = world.start_app()
    window.wait_for("main.app-shell")
    assert not window.find_all("main.login-shell")
    # The saved login came from the keyring: a refresh, no second password sign-in.
    assert [r["status"] for r in token_grants(world, "refresh_token")][-1:] == [200]
    assert len(token_grants(world, "password")) == 1


@scenario(limit=60)
def google_sign_in_through_the_browser_and_the_deep_link(world):
    window = world.start_app()
    window.wait_for("main.login-shell")
    window.click(window.button("Continue with Google"))
    window.wait_for("main.app-shell", limit=20)

    with open(world.browser_log, encoding="utf-8") as log:
        opened = log.read().split()
    assert len(opened) == 1 and opened[0].startswith(ORIGIN + "/auth/v1/authorize?"), opened
    assert [r["status"] for r in token_grants(world, "pkce")] == [200]
    # The app saved the new login: a restart restores it. As above, the user quits once the main
    # screen has loaded, not within the instant of the sign-in.
    window.wait_for(".start-button:enabled")
    world.quit_from_tray()
    window = world.start_app()
    window.wait_for("main.app-shell")
    assert [r["status"] for r in token_grants(world, "refresh_token")][-1:] == [200]


def window_shown(world, xwindows, shown):
    pid = world.app_pids[-1]
    wait_until("the window to be " + ("shown" if shown else "hidden"),
               lambda: bool(xwindows.mapped_windows({pid})) == shown)


def stays_signed_out(window, seconds):
    """The sign-in screen shows, and for `seconds` (while the page's auth client recovers its
    session on being shown) the main screen does not come back."""
    window.wait_for("main.login-shell")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        assert not window.find_all("main.app-shell"), "the main screen came back after the sign-out"
        time.sleep(0.2)


@scenario(limit=150, service_args=("--fault", "POST /auth/v1/logout:drop"))
def sign_out_with_the_auth_service_unreachable_stays_signed_out(world):
    window = world.start_app()
    sign_in_with_password(world, window)
    window.wait_for(".start-button:enabled")
    wait_until("the login to be saved in the keyring", login_is_saved)

    # The logout request gets no answer (the connection closes unanswered).
    window.click(window.wait_for(".topbar button[title='Sign out']"))
    window.wait_for("main.login-shell")
    wait_until("the sign-out to reach the auth service",
               lambda: world.service.requests("/auth/v1/logout", "POST"))
    wait_until("the login to be gone from the keyring", lambda: not login_is_saved())

    # Closed to the tray and opened from it, twice: the page is hidden and shown again.
    xwindows = XWindows()
    for _ in range(2):
        for x_window in xwindows.mapped_windows({world.app_pids[-1]}):
            xwindows.close(x_window)
        window_shown(world, xwindows, False)
        world.desktop.click_tray_menu("Open Hourglade")
        window_shown(world, xwindows, True)
        stays_signed_out(window, 3)
        assert not login_is_saved(), "the refresh token was saved again after the sign-out"

    refreshes = len(token_grants(world, "refresh_token"))
    world.quit_from_tray()
    window = world.start_app()
    stays_signed_out(window, 3)
    assert not login_is_saved()
    # Nothing was restored: no refresh of a saved login at the start.
    assert len(token_grants(world, "refresh_token")) == refreshes
