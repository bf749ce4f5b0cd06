"""Scenarios register themselves with a time limit; the runner finds them by name."""

SCENARIOS = {}


def scenario(limit, service_args=()):
    """Marks a function of one World as a scenario that must end within `limit` seconds; the
    local service for it starts with `service_args` (faults, token lifetimes)."""
    def register(fn):
        SCENARIOS[fn.__name__] = (fn, limit, tuple(service_args))
        return fn
    return register
