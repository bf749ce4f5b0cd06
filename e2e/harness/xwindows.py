"""The X screen's top-level windows by process (via _NET_WM_PID), and their closing as a window
manager asks for it (WM_DELETE_WINDOW): the window's close button, without a window manager."""

import ctypes


class XWindows:
    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 3 + [
            ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
            ctypes.c_void_p, ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.display = x.XOpenDisplay(None)
        self.root = x.XDefaultRootWindow(self.display)
        self.pid_atom = x.XInternAtom(self.display, b"_NET_WM_PID", 0)
        self.protocols = x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        self.delete = x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)

    def _top_levels(self):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root),
                                 ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return []
        windows = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return windows

    def _pid_of(self, window):
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        items, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ulong)()
        status = self.x.XGetWindowProperty(
            self.display, window, self.pid_atom, 0, 1, 0, 6, ctypes.byref(kind),
            ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
        pid = data[0] if status == 0 and items.value == 1 else None
        if data:
            self.x.XFree(data)
        return pid

    def _viewable(self, window):
        attributes = (ctypes.c_byte * 256)()  # XWindowAttributes, map_state at offset 84/92
        if not self.x.XGetWindowAttributes(self.display, window, attributes):
            return False
        offset = 92 if ctypes.sizeof(ctypes.c_void_p) == 8 else 76
        return ctypes.c_int.from_buffer(attributes, offset).value == 2  # IsViewable

    def mapped_windows(self, pids):
        return [w for w in self._top_levels() if self._pid_of(w) in pids and self._viewable(w)]

    def close(self, window):
        event = (ctypes.c_long * 24)()  # XClientMessageEvent, padded to an XEvent
        event[0] = 33  # ClientMessage
        event[3] = 0  # display (not needed for sending)
        event[4] = window
        event[5] = self.protocols
        event[6] = 32  # format
        event[7] = self.delete
        event[8] = 0  # CurrentTime
        self.x.XSendEvent(self.display, window, 0, 0, event)
        self.x.XFlush(self.display)
