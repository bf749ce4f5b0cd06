"""The access token that the host guards with expires while the timer runs."""

from harness.registry import scenario
from harness.user import sign_in_with_password, start_guarded_timer
from harness.waiting import wait_until

TOKEN_TTL_S = 25
# The refresh grant fails with a server error this many times: one whole round of the auth
# client's retries (its backoff keeps a round within 30 s, about 8 attempts). The client then
# holds off refreshing that token for a minute, so the token in hand expires and the host's
# heartbeats meet it; the first refresh after that is answered.
REFRESH_FAILURES = 8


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


# The heartbeats are refused for a minute or more here, which can come near the service's timer
# lease: the lease is off, as this is about the token.
@scenario(limit=240, service_args=(
    "--access-token-ttl", str(TOKEN_TTL_S),
    "--fault", f"POST /auth/v1/token?grant_type=refresh_token:status=503,times={REFRESH_FAILURES}",
    "--timer-lease", "0"))
def expired_token_during_heartbeats_is_refreshed_and_heartbeats_go_on(world):
    window = world.start_app()
    sign_in_with_password(world, window)
    start_guarded_timer(world, window, "Long review")
    wait_until("a heartbeat with the expired token",
               lambda: ("heartbeat", 401) in token_log(world), limit=TOKEN_TTL_S + 40)
    # The old token has expired, so an accepted heartbeat after the refresh carries the new one.
    wait_until("a refresh and then an accepted heartbeat",
               lambda: refused_then_refreshed_then_accepted(token_log(world)),
               limit=150)
    assert window.find_all(".stop-button"), "the timer should still run in the window"
