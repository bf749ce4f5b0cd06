"""Every scenario module; importing this package registers them in run order."""

from . import (sign_in, timer, window, session_end, manual, tokens,  # noqa: F401  (in order)
               notifications, shortcut, reminder)
