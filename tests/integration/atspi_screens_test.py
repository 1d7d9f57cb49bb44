#!/usr/bin/python3
"""The native screens as a screen reader meets them: each screen runs in
native_screen_host and is walked from outside the process over the
accessibility bus (AT-SPI), the way Orca reads it. Keys are real X key events
(xdotool). Run inside a display and a session bus of its own (see
tests/integration/CMakeLists.txt).

Set PEXAL_SCREENSHOT_DIR to keep a picture of every screen at the scale
factors 1, 1.25, 1.5 and 2, light and dark.

usage: atspi_screens_test.py NATIVE_SCREEN_HOST [unittest arguments]
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atspi_support  # noqa: E402
from atspi_support import pump  # noqa: E402

HOST = sys.argv.pop(1)
PERSIAN = re.compile("[\u0600-\u06ff]")
SCALES = ["1", "1.25", "1.5", "2"]
WEB_VIEW_STAND_IN = "صفحهٔ وب"


def wait_for(condition, seconds=10.0, what="condition"):
    return atspi_support.wait_for(condition, seconds, what, step=0.05)


class Node:
    """One accessible object as read over the bus."""

    def __init__(self, acc):
        self.acc = acc
        self.role = acc.get_role_name()
        self.name = acc.get_name() or ""
        self.description = acc.get_description() or ""
        states = acc.get_state_set()
        self.showing = states.contains(Atspi.StateType.SHOWING)
        self.focused = states.contains(Atspi.StateType.FOCUSED)
        self.extents = None
        component = acc.get_component_iface()
        if component is not None:
            e = component.get_extents(Atspi.CoordType.SCREEN)
            self.extents = (e.x, e.y, e.width, e.height)
        self.value = None
        value = acc.get_value_iface()
        if value is not None:
            self.value = (value.get_minimum_value(), value.get_current_value(), value.get_maximum_value())

    def __repr__(self):
        return f"[{self.role}] {self.name!r}"


def walk(acc, out=None):
    """The showing objects under `acc`, depth first (the reading order)."""
    out = [] if out is None else out
    node = Node(acc)
    if not node.showing and node.role not in ("application", "frame", "dialog"):
        return out
    out.append(node)
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            walk(child, out)
    return out


class Screen:
    """One native_screen_host process and its application on the bus."""

    def __init__(self, screen, theme="light", scale=None):
        env = dict(os.environ)
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QT_QPA_PLATFORM"] = "xcb"
        if scale:
            env["QT_SCALE_FACTOR"] = scale
            env["QT_SCALE_FACTOR_ROUNDING_POLICY"] = "PassThrough"
        self.process = subprocess.Popen([HOST, screen, theme], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env)
        self.expect("ready")
        self.app = wait_for(lambda: atspi_support.application_of(self.process.pid),
                            what=f"{screen} on the accessibility bus")
        wait_for(lambda: len(self.windows()) > 0 and self.windows()[0].get_child_count() > 0,
                 what=f"{screen}'s window")

    def windows(self):
        return [w for w in (self.app.get_child_at_index(i) for i in range(self.app.get_child_count()))
                if w is not None and w.get_role_name() in ("frame", "dialog", "window")
                and w.get_name() != "Offscreen"]

    def tree(self):
        nodes = []
        for window in self.windows():
            walk(window, nodes)
        # The stand-in for the web view lies under the pages, as the web view does.
        return [n for n in nodes if n.name != WEB_VIEW_STAND_IN or n.focused]

    def focused(self):
        """The object holding the keyboard focus: the deepest one that says so."""
        holders = [n for n in self.tree() if n.focused]
        return holders[-1] if holders else None

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def expect(self, line, seconds=15.0):
        """Reads the host's output until `line`; the lines before it."""
        seen = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            got = self.process.stdout.readline()
            if not got:
                break
            got = got.strip()
            if got == line:
                return seen
            seen.append(got)
        raise AssertionError(f"host never said {line!r} (said {seen!r})")

    def key(self, name):
        atspi_support.press(name)

    def close(self):
        if self.process.poll() is None:
            try:
                self.send("quit")
            except BrokenPipeError:
                pass
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except BrokenPipeError:
                pass


def shot(name):
    directory = os.environ.get("PEXAL_SCREENSHOT_DIR")
    if directory:
        subprocess.run(["import", "-window", "root", os.path.join(directory, name + ".png")], check=False)


# What each screen shows a screen reader, in reading order: (role, name or a
# pattern the name must match). Other objects may stand between them.
OFFLINE_TITLE = "اتصال اینترنت برقرار نیست"
EXPECTED = {
    "splash": [("progress bar", "در حال آماده‌سازی پکسال")],
    "failure": [("label", "برنامه نتوانست راهاندازی شود"),
                ("label", "برای بررسی مشکل، فایل گزارش زیر را ارسال کنید:"),
                ("label", "محل فایل گزارش: debug console")],
    "permission": [("dialog", "اجازهٔ دسترسی به موقعیت مکانی"), ("label", "اجازهٔ دسترسی به موقعیت مکانی"),
                   ("label", "\u2066127.0.0.1:8917\u2069 می‌خواهد به موقعیت مکانی شما دسترسی داشته باشد."),
                   ("label", "پاسخ شما تا بسته شدن پکسال به خاطر سپرده می‌شود."),
                   ("push button", "اجازه نده"), ("push button", "اجازه بده")],
    "about": [("dialog", "دربارهٔ پکسال"), ("label", "پکسال"), ("label", "نسخهٔ 2.3.4 (56)"),
              ("push button", re.compile("^وب‌سایت پکسال: .+")), ("push button", "بستن")],
    "offline": [("alert", OFFLINE_TITLE), ("label", OFFLINE_TITLE),
                ("label", re.compile("^ارتباط شما با اینترنت قطع است.*بدون مصرف اینترنت انجام میشود.$")),
                ("push button", "ادامه")],
    "vpn": [("alert", "VPN روشن است"), ("label", "VPN روشن است"), ("push button", "ادامه")],
    "notloaded": [("alert", "صفحه بارگذاری نشد"), ("label", "صفحه بارگذاری نشد"),
                  ("label", "جزئیات خطا: net::ERR_CONNECTION_REFUSED"), ("push button", "تلاش دوباره")],
    "graphics": [("alert", "این دستگاه از اجرای پکسال پشتیبانی نمیکند"),
                 ("label", "این دستگاه از اجرای پکسال پشتیبانی نمیکند")],
    "downloads": [("frame", "دانلودهای پکسال"), ("label", "دانلودها"),
                  ("label", re.compile("^۲ درس، فضای استفاده‌شده: ")),
                  ("label", "در حال دانلود"), ("progress bar", "درس سوم: در راه"),
                  ("list", "درس‌های ذخیره‌شده"),
                  ("list item", re.compile("^درس دوم: تمرین\n.*کیلوبایت، .*۱۴۰۵")),
                  ("list item", re.compile("^درس اول: آشنایی\n.*کیلوبایت، .*۱۴۰۵")),
                  ("push button", re.compile("^پخش")), ("push button", "حذف"), ("push button", "نمایش در پوشه"),
                  ("push button", "بستن")],
}

# Where Tab takes the keyboard, starting from where the screen puts it.
FOCUS_ORDER = {
    "about": ["بستن", re.compile("^وب‌سایت پکسال"), "بستن"],
    "permission": ["اجازه نده", "اجازه بده", "اجازه نده"],
    "offline": [OFFLINE_TITLE, "ادامه", OFFLINE_TITLE],
    "notloaded": ["صفحه بارگذاری نشد", "تلاش دوباره", "صفحه بارگذاری نشد"],
    "graphics": ["این دستگاه از اجرای پکسال پشتیبانی نمیکند", "این دستگاه از اجرای پکسال پشتیبانی نمیکند"],
    "downloads": [re.compile("^درس دوم: تمرین"), re.compile("^پخش"), "حذف", "نمایش در پوشه", "بستن",
                  re.compile("^درس دوم: تمرین")],
}


def matches(expected, text):
    if isinstance(expected, re.Pattern):
        return expected.search(text) is not None
    return expected == text


class NativeScreensTest(unittest.TestCase):

    def setUp(self):
        self.screen = None

    def tearDown(self):
        if self.screen:
            self.screen.close()

    def open(self, screen, theme="light", scale=None):
        self.screen = Screen(screen, theme, scale)
        return self.screen

    def test_names_roles_and_reading_order(self):
        for screen, expected in EXPECTED.items():
            for theme in ("light", "dark"):
                with self.subTest(screen=screen, theme=theme):
                    s = self.open(screen, theme)
                    if screen == "downloads":
                        # The transfer has begun: its bar carries a value.
                        wait_for(lambda: any(n.role == "progress bar" and n.value and n.value[1] > 0
                                             for n in s.tree()), what="the transfer's progress")
                        wait_for(lambda: sum(n.role == "list item" for n in s.tree()) == 2,
                                 what="the stored lessons")
                    nodes = s.tree()
                    self.assert_in_order(nodes, expected)
                    self.assert_every_control_named(nodes)
                    self.assert_reading_order_is_visual(nodes)
                    if screen in ("offline", "vpn", "notloaded", "graphics"):
                        alert = next(n for n in nodes if n.role == "alert")
                        self.assertTrue(PERSIAN.search(alert.description), alert.description)
                    if screen == "downloads":
                        bar = next(n for n in nodes if n.role == "progress bar")
                        self.assertGreater(bar.value[2], bar.value[0])
                        self.assertIn("٪", bar.description)
                    s.close()

    def assert_in_order(self, nodes, expected):
        at = 0
        for role, name in expected:
            while at < len(nodes) and not (nodes[at].role == role and matches(name, nodes[at].name)):
                at += 1
            self.assertLess(at, len(nodes), f"[{role}] {name!r} missing or out of order in {nodes!r}")
            at += 1

    def assert_every_control_named(self, nodes):
        for node in nodes:
            # Decoration is drawn, never listed: no picture reaches the reader.
            self.assertNotIn(node.role, ("image", "icon"), repr(nodes))
            if node.role in ("push button", "label", "progress bar", "list item", "list", "alert", "dialog"):
                self.assertTrue(PERSIAN.search(node.name), f"{node!r} has no Persian name")

    def assert_reading_order_is_visual(self, nodes):
        # Right to left, top to bottom: each text or control comes after the
        # one above it, or on the same row to its left.
        leaves = [n for n in nodes if n.extents and n.extents[2] > 0
                  and n.role in ("push button", "label", "progress bar", "list")]
        for before, after in zip(leaves, leaves[1:]):
            bx, by, bw, bh = before.extents
            ax, ay, aw, ah = after.extents
            same_row = abs((ay + ah / 2) - (by + bh / 2)) < min(ah, bh) / 2
            if same_row:
                self.assertLess(ax + aw / 2, bx + bw / 2, f"{after!r} is read after {before!r} but sits right of it")
            else:
                self.assertGreater(ay + ah / 2, by + bh / 2, f"{after!r} is read after {before!r} but sits above it")

    def test_tab_order_follows_the_screen(self):
        for screen, order in FOCUS_ORDER.items():
            with self.subTest(screen=screen):
                s = self.open(screen)
                if screen == "downloads":
                    wait_for(lambda: sum(n.role == "list item" for n in s.tree()) == 2, what="the stored lessons")
                seen = []
                for step, expected in enumerate(order):
                    if step:
                        s.key("Tab")
                    focused = wait_for(s.focused, what="a focused object")
                    seen.append(repr(focused))
                    self.assertTrue(matches(expected, focused.name), f"focus went {seen!r}")
                s.close()

    def test_keys_activate_and_escape_closes(self):
        # (screen, keys, what the host says afterwards)
        cases = [
            ("offline", ["Return"], "action"),       # on the page itself
            ("offline", ["Tab", "space"], "action"),  # on its button
            ("offline", ["Escape"], "action"),       # a notice is put away like its "continue"
            ("notloaded", ["Tab", "Return"], "action"),
            ("permission", ["Escape"], "refused"),
            ("permission", ["Return"], "refused"),      # refusing is the default
            ("permission", ["Tab", "Return"], "allowed"),
            ("permission", ["Tab", "space"], "allowed"),
            ("about", ["Escape"], "closed"),
            ("about", ["Return"], "closed"),
            ("downloads", ["Escape"], "closed"),
        ]
        for screen, keys, said in cases:
            with self.subTest(screen=screen, keys=keys):
                s = self.open(screen)
                wait_for(s.focused, what="a focused object")
                for key in keys:
                    s.key(key)
                s.expect(said, seconds=5)
                s.close()

    def test_failed_load_cannot_be_escaped(self):
        s = self.open("notloaded")
        wait_for(s.focused, what="a focused object")
        s.key("Escape")
        s.send("fit")  # any answer after the key shows the key was handled
        self.assertNotIn("action", s.expect("fit done"))

    def test_issue_page_is_announced_when_it_appears(self):
        heard = []

        def on_focus(event):
            if event.detail1 == 1:
                source = event.source
                heard.append((source.get_role_name(), source.get_name(), source.get_description()))

        listener = Atspi.EventListener.new(on_focus)
        listener.register("object:state-changed:focused")
        try:
            s = self.open("live")
            wait_for(lambda: s.focused() and s.focused().name == WEB_VIEW_STAND_IN,
                     what="the web view stand-in focused")
            heard.clear()
            s.send("show")
            wait_for(lambda: any(role == "alert" for role, _, _ in heard), what="the announcement")
            role, name, description = next(h for h in heard if h[0] == "alert")
            self.assertEqual(name, OFFLINE_TITLE)
            self.assertTrue(description.startswith("ارتباط شما با اینترنت قطع است"), description)
            self.assertIn("بدون مصرف اینترنت", description)
        finally:
            listener.deregister("object:state-changed:focused")

    def test_texts_fit_at_every_scale(self):
        for scale in SCALES:
            for screen in EXPECTED:
                with self.subTest(screen=screen, scale=scale):
                    s = self.open(screen, "light", scale)
                    s.send("fit")
                    clipped = [line for line in s.expect("fit done") if line.startswith("clipped")]
                    self.assertEqual(clipped, [])
                    s.close()

    @unittest.skipUnless(os.environ.get("PEXAL_SCREENSHOT_DIR"), "PEXAL_SCREENSHOT_DIR not set")
    def test_pictures_at_every_scale(self):
        for scale in SCALES:
            for theme in ("light", "dark"):
                for screen in EXPECTED:
                    s = self.open(screen, theme, scale)
                    pump(0.8)
                    shot(f"{screen}-{theme}-{scale}")
                    s.close()


def setUpModule():
    # The bus launcher keeps its settings (dconf) in this home.
    os.environ["HOME"] = tempfile.mkdtemp(prefix="atspi-test-")
    os.environ.pop("XDG_CONFIG_HOME", None)
    # Brings the accessibility bus up (the launcher is activated on demand).
    Atspi.get_desktop(0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
