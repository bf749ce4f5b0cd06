#!/usr/bin/python3
"""A plain window of another application for the stacking checks: maximised, one flat magenta
fill (a colour the app never draws), so a screenshot tells at once which window is in front.

It also launches apps as a launcher does when told so on its standard input: the line
"launch FILE" starts that desktop entry with an activation token the desktop grants this
program while its window is the active one.

With "--at X,Y,WIDTH,HEIGHT" the window is not maximised but that size at that place of the
screen (where no window manager places it), to sit beside another window without covering it."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

FILL = b"window { background-color: #ff00ff; }"


def on_line(channel, _condition, window):
    line = channel.readline()
    if not line:
        return False  # no one tells this window anything more
    line = line.strip()
    if line.startswith("launch "):
        context = window.get_display().get_app_launch_context()
        Gio.DesktopAppInfo.new_from_filename(line[len("launch "):]).launch([], context)
        print("launched", flush=True)
    return True


def main():
    css = Gtk.CssProvider()
    css.load_from_data(FILL)
    window = Gtk.Window(title="Other window")
    window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    if sys.argv[1:2] == ["--at"]:
        x, y, width, height = (int(n) for n in sys.argv[2].split(","))
        window.set_default_size(width, height)
        window.move(x, y)
    else:
        window.set_default_size(1000, 760)
        window.maximize()
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_line, window)
    Gtk.main()


if __name__ == "__main__":
    main()
