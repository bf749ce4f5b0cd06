"""Waiting with a time limit instead of sleeping, bounded by the running scenario's own limit."""

import time

# The monotonic time at which the running scenario must end; set by the runner.
scenario_deadline = float("inf")


class ScenarioTimeout(AssertionError):
    pass


def remaining(limit):
    """Seconds left of `limit`, never past the scenario's deadline."""
    return max(0.0, min(limit, scenario_deadline - time.monotonic()))


def wait_until(what, probe, limit=15.0, every=0.1):
    """Calls probe() until it gives a truthy value and returns that value; fails after `limit`
    seconds (or at the scenario's deadline) saying what it waited for and what it saw last."""
    end = time.monotonic() + remaining(limit)
    last = None
    while True:
        try:
            last = probe()
        except Exception as error:  # a probe that cannot answer yet counts as "not yet"
            last = error
        else:
            if last:
                return last
        if time.monotonic() >= end:
            raise ScenarioTimeout(f"waited {limit:g} s for {what}; last seen: {last!r}")
        time.sleep(every)
