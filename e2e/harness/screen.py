"""A picture of the whole test screen (Xvfb), window and all, for a failure's artefacts."""

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def save_screen_png(path):
    Gdk.init([])
    root = Gdk.get_default_root_window()
    picture = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    picture.savev(path, "png", [], [])
