#!/usr/bin/python3
"""Counts the frames an X window produces, from the X server's DAMAGE events.

Every drawing request into the window (or a window inside it) reports the rectangle it
changed. Drawing that belongs to one frame comes in one burst, so rectangles whose server
times lie within FRAME_GAP_MS of the burst's first are one frame; a frame's area is the box
around its rectangles.

Usage as a command: x_damage.py WINDOW_ID SECONDS (prints the figures; the id as xwininfo or
xdotool give it, decimal or 0x hex)."""

import ctypes
import select
import sys
import time
from dataclasses import dataclass

FRAME_GAP_MS = 4  # drawing of one frame; frames at 60 per second are 16 ms apart
REPORT_RAW_RECTANGLES = 0  # XDamageReportRawRectangles: one event per drawn rectangle
DAMAGE_NOTIFY = 0  # XDamageNotify, added to the extension's event base
EVENT_LONGS = 24  # an XEvent is 24 longs on every ABI Xlib supports


class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
        ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
        ("x", ctypes.c_short), ("y", ctypes.c_short),
        ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
    ]


@dataclass
class DamageFigures:
    seconds: float
    frames: int
    rectangles: int
    areas: list  # (width, height) of each frame's box

    @property
    def frames_per_second(self):
        return self.frames / self.seconds if self.seconds > 0 else 0.0

    def typical_area(self):
        """The median frame's box as (width, height), by pixel count; None without frames."""
        if not self.areas:
            return None
        ordered = sorted(self.areas, key=lambda a: a[0] * a[1])
        return ordered[len(ordered) // 2]

    def largest_area(self):
        return max(self.areas, key=lambda a: a[0] * a[1]) if self.areas else None

    def describe(self):
        typical, largest = self.typical_area(), self.largest_area()
        box = (lambda a: "–" if a is None else f"{a[0]}×{a[1]}")
        return (f"{self.frames_per_second:.2f} frames/s ({self.frames} frames, "
                f"{self.rectangles} rectangles in {self.seconds:.1f} s), "
                f"median frame {box(typical)}, largest {box(largest)}")


class FrameCollector:
    """Groups damage rectangles, in server time order, into frames."""

    def __init__(self, gap_ms=FRAME_GAP_MS):
        self.gap_ms = gap_ms
        self.areas = []
        self.rectangles = 0
        self._start = None
        self._box = None

    def add(self, timestamp_ms, x, y, width, height):
        self.rectangles += 1
        if self._start is None or timestamp_ms - self._start > self.gap_ms:
            self._close()
            self._start = timestamp_ms
            self._box = (x, y, x + width, y + height)
        else:
            left, top, right, bottom = self._box
            self._box = (min(left, x), min(top, y), max(right, x + width),
                         max(bottom, y + height))

    def _close(self):
        if self._box is not None:
            left, top, right, bottom = self._box
            self.areas.append((right - left, bottom - top))
        self._box = None

    def finish(self, seconds):
        self._close()
        return DamageFigures(seconds, len(self.areas), self.rectangles, self.areas)


class DamageWatch:
    """The DAMAGE events of one window on a connection of its own."""

    def __init__(self, window):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xd = ctypes.CDLL("libXdamage.so.1")
        x, xd = self.x, self.xd
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xd.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                             ctypes.POINTER(ctypes.c_int)]
        xd.XDamageCreate.restype = ctypes.c_ulong
        xd.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        xd.XDamageDestroy.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not xd.XDamageQueryExtension(self.display, ctypes.byref(event_base),
                                        ctypes.byref(error_base)):
            x.XCloseDisplay(self.display)
            raise RuntimeError("the X server has no DAMAGE extension")
        self.notify_type = event_base.value + DAMAGE_NOTIFY
        self.damage = xd.XDamageCreate(self.display, window, REPORT_RAW_RECTANGLES)
        x.XSync(self.display, 0)

    def count(self, seconds):
        """Collects the window's frames for `seconds` (events before the call are dropped)."""
        self._drain(None)
        collector = FrameCollector()
        fd = self.x.XConnectionNumber(self.display)
        start = time.monotonic()
        end = start + seconds
        while (left := end - time.monotonic()) > 0:
            select.select([fd], [], [], left)
            self._drain(collector)
        return collector.finish(time.monotonic() - start)

    def _drain(self, collector):
        event = (ctypes.c_long * EVENT_LONGS)()
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, event)
            notify = XDamageNotifyEvent.from_buffer(event)
            if collector is not None and notify.type == self.notify_type:
                collector.add(notify.timestamp, notify.x, notify.y, notify.width, notify.height)

    def close(self):
        self.xd.XDamageDestroy(self.display, self.damage)
        self.x.XCloseDisplay(self.display)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    window, seconds = int(sys.argv[1], 0), float(sys.argv[2])
    with DamageWatch(window) as watch:
        print(watch.count(seconds).describe())


if __name__ == "__main__":
    main()
