"""Every scenario module; importing this package registers them in run order."""

from . import sign_in, timer, session_end, manual, tokens, notifications  # noqa: F401  (in order)
