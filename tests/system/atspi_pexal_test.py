#!/usr/bin/python3
"""The built Pexal on the demo web application, read from outside over the
accessibility bus (AT-SPI) as a screen reader reads it: the web page is
exposed exactly when the desktop's accessibility status is on, the
connection-issue page is announced when it appears, and the keyboard goes
back to the page when it is gone. Keys are real X key events (xdotool).
Runs in a display and a session bus of its own (tests/system/CMakeLists.txt).

usage: atspi_pexal_test.py PEXAL APP_LIBRARY_DIR DEMO_SERVER DEMO_WEB_ROOT PORT
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atspi_support  # noqa: E402
from atspi_support import pump  # noqa: E402

PEXAL, LIBRARY_DIR, DEMO_SERVER, DEMO_ROOT, PORT = sys.argv[1:6]
del sys.argv[1:6]

NOT_LOADED_TITLE = "صفحه بارگذاری نشد"


def wait_for(condition, seconds=60.0, what="condition"):
    return atspi_support.wait_for(condition, seconds, what, step=0.1)


def set_status(**values):
    """Sets the desktop's accessibility status, as a screen reader does."""
    for key, value in values.items():
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", key,
                        "<true>" if value else "<false>"], check=True, stdout=subprocess.DEVNULL)


def descendants(acc, out):
    out.append(acc)
    try:
        children = [acc.get_child_at_index(i) for i in range(acc.get_child_count())]
    except GLib.Error:
        return out  # gone while it was read
    for child in children:
        if child is not None:
            descendants(child, out)
    return out


class DemoServer:
    def __init__(self):
        self.process = subprocess.Popen([DEMO_SERVER, "--port", PORT, "--root", DEMO_ROOT],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Pexal:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="pexal-atspi-")
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=self.home + "/.config",
                   XDG_DATA_HOME=self.home + "/.local/share", XDG_CACHE_HOME=self.home + "/.cache",
                   XDG_RUNTIME_DIR=self.home, LD_LIBRARY_PATH=LIBRARY_DIR)
        # Qt's own widgets are always exposed here; the engine's page only
        # when Pexal decides so.
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env.pop("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", None)
        self.log_path = os.path.join(self.home, "log.txt")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen([PEXAL], env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        self.app = wait_for(lambda: atspi_support.application_of(self.process.pid),
                            what="Pexal on the accessibility bus")

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def nodes(self):
        return descendants(self.app, [])

    def document(self):
        for node in self.nodes():
            if node.get_role_name() == "document web":
                return node
        return None

    def focused(self):
        holders = [n for n in self.nodes() if n.get_state_set().contains(Atspi.StateType.FOCUSED)]
        return holders[-1] if holders else None

    def key(self, name):
        atspi_support.press(name)

    def activate(self):
        """Brings the main window to the front with the keyboard, as a click on it would."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pexal$"], capture_output=True,
                               text=True)
        window = found.stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True, timeout=30)
        pump(0.3)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log_file.close()


class PexalAccessibilityTest(unittest.TestCase):

    def setUp(self):
        self.server = DemoServer()
        self.pexal = None

    def tearDown(self):
        if self.pexal:
            self.pexal.close()
        self.server.stop()

    def test_page_is_readable_when_the_desktop_asks(self):
        set_status(ScreenReaderEnabled=True)
        self.pexal = Pexal()
        wanted = {("heading", "دوره‌های آموزشی"), ("link", "دربارهٔ پکسال"), ("link", "سایت نمونه"),
                  ("push button", "دانلودهای من"), ("push button", "دانلود"), ("link", "ورود با گوگل")}

        def seen():
            document = self.pexal.document()
            if document is None:
                return None
            found = {(n.get_role_name(), n.get_name()) for n in descendants(document, [])}
            return wanted <= found
        wait_for(seen, what="the demo page's heading, links and buttons")
        self.assertIn("Desktop accessibility is on", self.pexal.log())

    def test_page_is_not_exposed_when_the_desktop_does_not_ask(self):
        set_status(IsEnabled=False, ScreenReaderEnabled=False)
        self.pexal = Pexal()
        # The page has loaded (the engine ran its first navigation to the end).
        wait_for(lambda: "WebView completed its first navigation." in self.pexal.log(), what="the page's load")
        # With its tree asked for, the engine hands it over at once (the test
        # above); this one waits a little to see that it never comes.
        pump(3)
        document = wait_for(self.pexal.document, what="the web view")
        self.assertEqual(document.get_child_count(), 0, "the engine built the page's tree though nothing asked")
        self.assertNotIn("Desktop accessibility is on", self.pexal.log())
        # Turned on while running: the engine cannot follow; one line says so.
        set_status(ScreenReaderEnabled=True)
        wait_for(lambda: "restart Pexal" in self.pexal.log(), seconds=10, what="the restart line")
        set_status(ScreenReaderEnabled=False)
        set_status(ScreenReaderEnabled=True)
        pump(1)
        self.assertEqual(self.pexal.log().count("restart Pexal"), 1)

    def describe_focus(self):
        return _describe(self.pexal.focused())

    def test_issue_page_is_announced_and_the_keyboard_returns_to_the_page(self):
        set_status(ScreenReaderEnabled=True)
        heard = []

        def on_focus(event):
            if event.detail1 == 1:
                heard.append((event.source.get_role_name(), event.source.get_name(),
                              event.source.get_description()))

        listener = Atspi.EventListener.new(on_focus)
        listener.register("object:state-changed:focused")
        try:
            self.pexal = Pexal()
            wait_for(lambda: self.pexal.document() is not None and self.pexal.document().get_child_count() > 0,
                     what="the page")
            self.server.stop()
            heard.clear()
            self.pexal.activate()
            self.pexal.key("ctrl+r")
            wait_for(lambda: any(h[0] == "alert" for h in heard), what="the issue page's announcement")
            role, name, description = next(h for h in heard if h[0] == "alert")
            self.assertEqual(name, NOT_LOADED_TITLE)
            self.assertTrue(description.startswith("در ارتباط با سرور مشکلی پیش آمده است"), description)

            # Back online: Tab to "try again", Enter, and the keyboard is on the page again.
            self.server = DemoServer()
            self.pexal.key("Tab")
            wait_for(lambda: self.pexal.focused() is not None and self.pexal.focused().get_name() == "تلاش دوباره",
                     seconds=10, what=f"the retry button focused (focus on {self.describe_focus()})")
            self.pexal.key("Return")

            def on_page():
                focused = self.pexal.focused()
                if focused is None:
                    return False
                ancestor = focused
                while ancestor is not None:
                    if ancestor.get_role_name() == "document web":
                        return True
                    ancestor = ancestor.get_parent()
                return False
            wait_for(on_page, what="the keyboard back on the page")
            self.assertFalse(any(n.get_role_name() == "alert" and n.get_state_set().contains(Atspi.StateType.SHOWING)
                                 for n in self.pexal.nodes()))
        finally:
            listener.deregister("object:state-changed:focused")


WINDOW_MANAGER = None


def _describe(node):
    return f"[{node.get_role_name()}] {node.get_name()!r}" if node is not None else "nothing"


def setUpModule():
    global WINDOW_MANAGER
    os.environ["HOME"] = tempfile.mkdtemp(prefix="atspi-system-")
    os.environ.pop("XDG_CONFIG_HOME", None)
    # A window manager gives Pexal's window the keyboard, as on a desktop.
    WINDOW_MANAGER = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    Atspi.get_desktop(0)  # brings the accessibility bus up


def tearDownModule():
    WINDOW_MANAGER.terminate()
    WINDOW_MANAGER.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
