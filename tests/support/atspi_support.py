"""What the AT-SPI tests share: driving the accessibility client library's
events, waiting for what a screen reader would see, finding a process's
application on the accessibility bus, and real X key events."""

import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def pump(seconds):
    """Lets the AT-SPI client library take its events for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def wait_for(condition, seconds, what, step):
    """The first true value of `condition`, tried every `step` seconds for at most `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = condition()
        except GLib.Error:
            # An object went away while it was read (the screen is changing).
            value = None
        if value:
            return value
        pump(step)
    raise AssertionError("timed out waiting for " + what)


def application_of(pid):
    """The accessible application of process `pid`, or None while it is not on the bus."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def press(name):
    """A real key event through the X server, then a moment for its effects to arrive."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)
    pump(0.3)
