#!/usr/bin/python3
"""The operator window as a screen reader finds it on the desktop's accessibility bus.

Runs inside a private D-Bus session (dbus-run-session) on the X server of $DISPLAY, which
has a window manager: starts the accessibility bus, starts the window (argv[1], the
test binary, as its child case), reads the window's tree and listens to its events
through AT-SPI, clicks and types into it and its tray menu through the X server
(xdotool), and tells the window to stop. Prints each failed check and ends with 1 when
any failed.

    accessibility_tree.py TEST_BINARY CONTROL_DIR
"""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

TITLE = "补助通讯服务"
failures = []
# The events a screen reader listens to, as (type, name of the source, detail1).
heard = []


def hear(event):
    heard.append((event.type, event.source.name if event.source else None, event.detail1))


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def wait_for(test, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = test()
        except Exception:  # the tree changes under the walk; look again
            value = None
        if value:
            return value
        # The events come through the main loop.
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        time.sleep(0.1)
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def find(root, role, name=None):
    for n in walk(root):
        if n.getRole() == role and (name is None or n.name == name):
            return n
    return None


def targets(node, relation_type):
    found = []
    for r in node.getRelationSet():
        if r.getRelationType() == relation_type:
            found += [r.getTarget(i) for i in range(r.getNTargets())]
    return found


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def main():
    binary, control = sys.argv[1], sys.argv[2]
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    env = dict(os.environ, CORVANE_A11Y_TREE_CHILD=control, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_QPA_PLATFORM="xcb")
    window = subprocess.Popen(
        [binary, "--gtest_filter=AccessibilityTreeChild.*", "--gtest_also_run_disabled_tests"],
        env=env)
    try:
        run_checks(control)
    finally:
        open(os.path.join(control, "stop"), "w").close()
        try:
            code = window.wait(30)
        except subprocess.TimeoutExpired:
            window.kill()
            code = window.wait()
        check(code == 0, "the window's process ends well (exit code %s)" % code)
        bus.terminate()
        bus.wait()
    return 1 if failures else 0


def run_checks(control):
    desktop = pyatspi.Registry.getDesktop(0)
    # Before the window comes: it learns at its start who listens to what.
    pyatspi.Registry.registerEventListener(hear, "object:property-change:accessible-description",
                                           "object:state-changed:focused")

    def frame():
        for app in desktop:
            if app is None:
                continue
            for w in app:
                if w is not None and w.name == TITLE:
                    return w
        return None

    win = wait_for(frame, 60)
    check(win is not None, "the window appears on the accessibility bus")
    if win is None:
        return
    # A window, not a plain filler.
    check(win.getRole() == pyatspi.ROLE_FRAME, "the window is a frame, not %s" % win.getRoleName())

    chart = next((n for n in walk(win) if n.name == "系统使用状态"), None)
    check(chart is not None, "the chart is named by its title")
    if chart is not None:
        check(chart.description == "2 个不能连接，1 个串口错误",
              "the chart reads the legend's counts: %r" % chart.description)

    table = find(win, pyatspi.ROLE_TABLE)
    check(table is not None, "the station list is a table")
    combo = find(win, pyatspi.ROLE_COMBO_BOX)
    check(combo is not None, "the group box is a combo box")
    if table is None or combo is None or chart is None:
        return

    # A click on the third row's station number, as the operator's.
    cell = table.queryTable().getAccessibleAt(2, 1)
    box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdotool("mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2), "click", "1")
    station = wait_for(lambda: next(
        (n for n in walk(win) if n.getRole() == pyatspi.ROLE_LABEL and n.name == "12[3]"), None))
    check(station is not None, "the click shows the row's station number 12[3]")
    if station is not None:
        captions = [t.name for t in targets(station, pyatspi.RELATION_LABELLED_BY)]
        check(captions == ["站点号："], "12[3] is labelled by its caption: %r" % captions)
    group_captions = [t.name for t in targets(combo, pyatspi.RELATION_LABELLED_BY)]
    check(group_captions == ["管理分组："], "the group box is labelled: %r" % group_captions)
    for caption, value in (("类型：", pyatspi.ROLE_LABEL), ("轮询时间：", pyatspi.ROLE_LABEL)):
        label = find(win, pyatspi.ROLE_LABEL, caption)
        check(label is not None and [t.getRole() for t in targets(
            label, pyatspi.RELATION_LABEL_FOR)] == [value], "%s labels its value" % caption)

    # Of the three stops, the one given has the focus. (The list's current cell keeps
    # its own focused state while the list has none.)
    stops = (table, chart, combo)

    def focus_is(node):
        def has(n):
            return n.getState().contains(pyatspi.STATE_FOCUSED)
        return wait_for(lambda: all(has(n) == (n == node) for n in stops), 15) is not None

    check(focus_is(table), "the click gives the list the focus")
    steps = [("Tab", chart, "Tab: the chart"), ("Tab", combo, "Tab: the group box"),
             ("Tab", table, "Tab: back to the list"),
             ("shift+Tab", combo, "Shift+Tab: the group box"),
             ("shift+Tab", chart, "Shift+Tab: the chart"),
             ("shift+Tab", table, "Shift+Tab: the list"),
             ("ctrl+Tab", table, "Ctrl+Tab: still the list")]
    for keys, node, what in steps:
        xdotool("key", keys)
        check(focus_is(node), what)
        check(station.name == "12[3]", what + ", the details still the clicked row's")

    # A status change: the chart's description follows, and a listening screen reader
    # is told.
    open(os.path.join(control, "change"), "w").close()
    check(wait_for(lambda: chart.description == "1 个设备报警，2 个不能连接") is not None,
          "after a status change the chart reads: %r" % chart.description)
    check(wait_for(lambda: ("object:property-change:accessible-description", "系统使用状态", 0)
                   in heard, 10) is not None, "the chart's change is told: %r" % heard)

    # The tray menu: a popup, which is in no window's tree; each item is told as it
    # gets the focus by the arrow keys.
    open(os.path.join(control, "menu"), "w").close()
    check(wait_for(lambda: os.path.exists(os.path.join(control, "menu-shown")), 20),
          "the tray menu is shown")
    for item in ("显示(P)", "最小化(S)", "退出(X)"):
        del heard[:]
        xdotool("key", "Down")
        check(wait_for(lambda: ("object:state-changed:focused", item, 1) in heard, 10)
              is not None, "Down: %s is told as it gets the focus: %r" % (item, heard))
    xdotool("key", "Escape")


if __name__ == "__main__":
    sys.exit(main())
