"""Every scenario module; importing this package registers them in run order."""

from . import sign_in  # noqa: F401
