"""The access token that the host guards with expires while the timer runs."""

from harness.registry import scenario
from harness.user import sign_in_with_password, start_guarded_timer
from harness.waiting import wait_until

TOKEN_TTL_S = 25
# Every answer of the auth service comes this late. The page's own early refresh of the token
# is then still on its way when the token expires, so a heartbeat meets the expired token.
AUTH_DELAY_S = 40


def token_log(world):
    """The heartbeats' and the token refreshes' outcomes, in the order they were answered."""
    log = []
    for r in world.service.requests():
        if r["path"] == "/api/v1/timer/heartbeat":
            log.append(("heartbeat", r["status"]))
        elif r["path"] == "/auth/v1/token" and r["query"].get("grant_type") == "refresh_token":
            log.append(("refresh", r["status"]))
    return log


def refused_then_refreshed_then_accepted(log):
    if ("heartbeat", 401) not in log:
        return False
    after = log[log.index(("heartbeat", 401)):]
    if ("refresh", 200) not in after:
        return False
    return ("heartbeat", 200) in after[after.index(("refresh", 200)):]


# The heartbeats are refused on purpose for long stretches here (the token expires every 25 s,
# each refresh takes 40 s), which can come near the service's timer lease: the lease is off, as
# this is about the token.
# Not registered for now: every auth request of the page now ends after 15 s, so an auth
# service that answers 40 s late also ends the password sign-in, and with answers under 15 s the
# page keeps the host's token fresh enough that no heartbeat meets an expired one. It needs a
# fault that delays the refresh grant alone.
_UNREGISTERED = dict(limit=200, service_args=("--access-token-ttl", str(TOKEN_TTL_S),
                                   "--fault", f"POST /auth/v1/token:delay={AUTH_DELAY_S * 1000}",
                                   "--timer-lease", "0"))


def expired_token_during_heartbeats_is_refreshed_and_heartbeats_go_on(world):
    window = world.start_app()
    sign_in_with_password(world, window, limit=AUTH_DELAY_S + 15)
    start_guarded_timer(world, window, "Long review")
    wait_until("a heartbeat with the expired token",
               lambda: ("heartbeat", 401) in token_log(world), limit=TOKEN_TTL_S + 40)
    # The old token has expired, so an accepted heartbeat after the refresh carries the new one.
    wait_until("a refresh and then an accepted heartbeat",
               lambda: refused_then_refreshed_then_accepted(token_log(world)),
               limit=AUTH_DELAY_S + 40)
    assert window.find_all(".stop-button"), "the timer should still run in the window"
