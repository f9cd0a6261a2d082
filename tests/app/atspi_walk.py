#!/usr/bin/python3
"""Walks the accessibility tree that screen readers read (AT-SPI) of one running process and prints,
as one JSON object, each top-level window with its role, the focusable controls in it that have
no name a reader can say, and the texts a reader can reach in it (web pages' included).

Usage: atspi_walk.py PID [SECONDS]   (waits up to SECONDS, default 20, for the process to appear)
"""
import json
import sys
import time

import pyatspi

MAX_NODES = 20000
MAX_TEXTS = 5000
MAX_TEXT = 500


def app_of(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        time.sleep(0.2)
    return None


def text_of(node):
    """What a reader says for node: its name, and the text it holds when it holds text."""
    said = (node.name or "").strip()
    try:
        text = node.queryText()
        said = (said + " " + text.getText(0, min(text.characterCount, MAX_TEXT))).strip()
    except NotImplementedError:
        pass
    return said


def walk(node, out, seen, texts):
    stack = [node]
    while stack and len(seen) < MAX_NODES:
        n = stack.pop()
        if n is None:
            continue
        try:
            states = n.getState()
            showing = states.contains(pyatspi.STATE_SHOWING)
            if not showing and n is not node:
                continue
            # A name a reader can say starts with a letter or a digit: an emoji or an arrow is
            # spelt out as a symbol, or not said at all.
            name = (n.name or "").strip()
            if states.contains(pyatspi.STATE_FOCUSABLE) and not (name and name[0].isalnum()):
                out.append({"role": n.getRoleName(), "name": name})
            if len(texts) < MAX_TEXTS:
                said = text_of(n)
                if said:
                    texts.append(said)
            seen.add(id(n))
            for i in range(n.childCount):
                stack.append(n.getChildAtIndex(i))
        except Exception as e:  # a control that went away while it was read
            out.append({"role": "unreadable", "description": str(e)})


def main():
    pid = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    app = app_of(pid, seconds)
    if app is None:
        print(json.dumps({"error": "process %d is not on the accessibility bus" % pid}))
        return 1
    windows = []
    for i in range(app.childCount):
        top = app.getChildAtIndex(i)
        if top is None:
            continue
        unnamed = []
        texts = []
        walk(top, unnamed, set(), texts)
        states = top.getState()
        windows.append({"name": top.name or "", "role": top.getRoleName(), "unnamed": unnamed, "texts": texts,
                        "showing": states.contains(pyatspi.STATE_SHOWING),
                        "visible": states.contains(pyatspi.STATE_VISIBLE)})
    print(json.dumps({"windows": windows}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
