#!/usr/bin/python3
"""What the web engine's accessibility tree costs: the built Pexal on the demo
web application, with the desktop's accessibility status off and on (the
status decides whether Pexal turns the engine's tree on), several starts each.
Prints, per mode, the median over the starts of: the time from launch to the
end of the first navigation, the CPU time the whole process tree used up to
then and during an idle minute's first 10 s after it, and the tree's memory
(proportional set size, and its private pages) 10 s after the load.

Run in a display and a session bus of its own, with the accessibility bus
launcher available (at-spi2-core):

  xvfb-run -a dbus-run-session -- bench/engine_accessibility_bench.py BUILD_DIR [STARTS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1]
STARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PEXAL = os.path.join(BUILD, "bin", "Pexal")
LIBRARY_DIR = os.path.join(BUILD, "tests", "lib", "loopback-env")
DEMO_SERVER = os.path.join(BUILD, "bin", "pexal-demo-server")
HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_ROOT = os.path.join(HERE, "..", "demo", "web")
PORT = next(line.split("=", 1)[1].strip() for line in open(os.path.join(BUILD, "CMakeCache.txt"))
            if line.startswith("PEXAL_TEST_PORT:"))
TICKS = os.sysconf("SC_CLK_TCK")


def tree(root):
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                text = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            parent[int(entry)] = int(text[text.rindex(")") + 2:].split()[1])
    pids = [root]
    for pid in pids:
        pids.extend(p for p, pp in parent.items() if pp == pid and p not in pids)
    return pids


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICKS


def memory_kib(pids):
    pss = private = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                key, _, rest = line.partition(":")
                if key == "Pss":
                    pss += int(rest.split()[0])
                elif key in ("Private_Clean", "Private_Dirty"):
                    private += int(rest.split()[0])
        except OSError:
            continue
    return pss, private


def set_status(on):
    for key in ("IsEnabled", "ScreenReaderEnabled"):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", key,
                        "<true>" if on else "<false>"], check=True, stdout=subprocess.DEVNULL)


def one_start():
    home = tempfile.mkdtemp(prefix="pexal-a11y-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=home, LD_LIBRARY_PATH=LIBRARY_DIR)
    env.pop("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", None)
    log_path = os.path.join(home, "log.txt")
    with open(log_path, "w") as log:
        started = time.monotonic()
        process = subprocess.Popen([PEXAL], env=env, stdout=log, stderr=subprocess.STDOUT)
        while "WebView completed its first navigation." not in open(log_path).read():
            if time.monotonic() - started > 60:
                process.kill()
                raise RuntimeError("Pexal did not load the page")
            time.sleep(0.02)
        loaded = time.monotonic() - started
        cpu_at_load = cpu_seconds(tree(process.pid))
        time.sleep(10)
        pids = tree(process.pid)
        cpu_idle = cpu_seconds(pids) - cpu_at_load
        pss, private = memory_kib(pids)
        accessible = "Desktop accessibility is on" in open(log_path).read()
        process.terminate()
        process.wait(15)
    return loaded, cpu_at_load, cpu_idle, pss, private, accessible


def main():
    server = subprocess.Popen([DEMO_SERVER, "--port", PORT, "--root", DEMO_ROOT],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        Atspi.get_desktop(0)  # brings the accessibility bus up, as a desktop session has it
        print(f"{'status':7} {'load s':>7} {'CPU to load s':>14} {'CPU idle 10 s':>14} {'PSS MiB':>8} "
              f"{'private MiB':>12}")
        for on in (False, True):
            set_status(on)
            runs = [one_start() for _ in range(STARTS)]
            assert all(r[5] == on for r in runs), "Pexal did not follow the status"
            med = [statistics.median(r[i] for r in runs) for i in range(5)]
            print(f"{'on' if on else 'off':7} {med[0]:7.2f} {med[1]:14.2f} {med[2]:14.2f} {med[3] / 1024:8.0f} "
                  f"{med[4] / 1024:12.0f}")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
