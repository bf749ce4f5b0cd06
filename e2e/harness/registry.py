"""Scenarios register themselves with a time limit; the runner finds them by name."""

from collections import namedtuple

Scenario = namedtuple("Scenario", "fn limit service_args desktop")

SCENARIOS = {}


def scenario(limit, service_args=(), name=None, **desktop):
    """Marks a function of one World as a scenario that must end within `limit` seconds; the
    local service for it starts with `service_args` (faults, token lifetimes, the timer lease)
    and the desktop with `desktop` (harness.desktop.Desktop's options). `name` registers one
    function more than once, with different settings."""
    def register(fn):
        SCENARIOS[name or fn.__name__] = Scenario(fn, limit, tuple(service_args), desktop)
        return fn
    return register
