"""Signing in, keeping the login across a restart, and quitting."""

from harness.registry import scenario
from harness.world import QUIT_BOUND_S
from harness.service import ORIGIN
from harness.user import sign_in_with_password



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
