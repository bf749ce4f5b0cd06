"""A pointer for a wlroots compositor, as a user's mouse: a minimal Wayland client that speaks
the wire protocol itself and makes a virtual pointer (zwlr_virtual_pointer_v1) on the seat. A
headless compositor has no input device of its own, so without one no client gets a pointer
and nothing can be clicked; with it, every click goes through the compositor like a mouse's."""

import os
import socket
import struct
import time

BUTTONS = {"left": 0x110, "right": 0x111, "middle": 0x112}  # linux/input-event-codes.h
DISPLAY_ID, REGISTRY_ID = 1, 2


def _string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class WaylandError(RuntimeError):
    pass


class VirtualPointer:
    def __init__(self, display_path, width, height):
        self.width, self.height = width, height
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(display_path)
        self._next_id = REGISTRY_ID + 1
        self._buffer = b""
        self.globals = {}  # interface -> (name, version)
        self._send(DISPLAY_ID, 1, struct.pack("<I", REGISTRY_ID))  # wl_display.get_registry
        self.roundtrip()
        missing = {"wl_seat", "zwlr_virtual_pointer_manager_v1"} - set(self.globals)
        if missing:
            raise WaylandError(f"the compositor does not offer {', '.join(sorted(missing))}")
        seat = self._bind("wl_seat", 1)
        manager = self._bind("zwlr_virtual_pointer_manager_v1", 1)
        self.pointer = self._new_id()
        self._send(manager, 0, struct.pack("<II", seat, self.pointer))  # create_virtual_pointer
        self.roundtrip()

    def close(self):
        self._send(self.pointer, 8)  # destroy
        self.sock.close()

    def _new_id(self):
        self._next_id += 1
        return self._next_id - 1

    def _bind(self, interface, version):
        name, offered = self.globals[interface]
        new = self._new_id()
        self._send(REGISTRY_ID, 0, struct.pack("<I", name) + _string(interface)
                   + struct.pack("<II", min(version, offered), new))
        return new

    def _send(self, object_id, opcode, args=b""):
        self.sock.sendall(struct.pack("<II", object_id, ((8 + len(args)) << 16) | opcode) + args)

    def roundtrip(self, limit=5.0):
        """wl_display.sync, reading events until its callback is done."""
        callback = self._new_id()
        self._send(DISPLAY_ID, 0, struct.pack("<I", callback))
        self.sock.settimeout(limit)
        while True:
            while len(self._buffer) < 8 or len(self._buffer) < (
                    struct.unpack_from("<I", self._buffer, 4)[0] >> 16):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise WaylandError("the compositor closed the connection")
                self._buffer += chunk
            object_id, word = struct.unpack_from("<II", self._buffer)
            size, opcode = word >> 16, word & 0xFFFF
            body, self._buffer = self._buffer[8:size], self._buffer[size:]
            if object_id == DISPLAY_ID and opcode == 0:  # wl_display.error
                _obj, code, length = struct.unpack_from("<III", body)
                raise WaylandError(f"protocol error {code}: {body[12:12 + length - 1].decode()}")
            if object_id == REGISTRY_ID and opcode == 0:  # wl_registry.global
                name, length = struct.unpack_from("<II", body)
                interface = body[8:8 + length - 1].decode()
                version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
                self.globals[interface] = (name, version)
            if object_id == callback and opcode == 0:
                return

    def _now(self):
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def move(self, x, y):
        self._send(self.pointer, 1, struct.pack("<IIIII", self._now(), x, y, self.width,
                                                self.height))  # motion_absolute
        self._send(self.pointer, 4)  # frame
        self.roundtrip()

    def click(self, x, y, button="left"):
        self.move(x, y)
        for state in (1, 0):
            self._send(self.pointer, 2, struct.pack("<III", self._now(), BUTTONS[button], state))
            self._send(self.pointer, 4)
            self.roundtrip()
            time.sleep(0.05)


def path_of(display):
    """WAYLAND_DISPLAY as libwayland reads it: absolute, or under XDG_RUNTIME_DIR."""
    return display if os.path.isabs(display) else os.path.join(os.environ["XDG_RUNTIME_DIR"],
                                                               display)
