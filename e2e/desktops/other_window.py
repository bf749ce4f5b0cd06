#!/usr/bin/python3
"""A plain window of another application for the stacking checks: maximised, one flat magenta
fill (a colour the app never draws), so a screenshot tells at once which window is in front."""

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

FILL = b"window { background-color: #ff00ff; }"


def main():
    css = Gtk.CssProvider()
    css.load_from_data(FILL)
    window = Gtk.Window(title="Other window")
    window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    window.set_default_size(1000, 760)
    window.maximize()
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()
    Gtk.main()


if __name__ == "__main__":
    main()
