#!/usr/bin/env python3
"""Fails when sources, folders or libraries depend on each other in a circle.

A unit is a file name without its extension (tiles/chain.h and tiles/chain.cpp are one unit);
a unit depends on every unit whose header it includes with "folder/name.h". Folders depend on
the folders of their units' dependencies; libraries on what target_link_libraries names. Each
source folder builds one library named quenor_<folder>. Only files that git lists are read.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Folders that hold the product's code; tests, benchmarks and fuzzers sit on top and may reach any.
SOURCE_FOLDERS = ["core", "net", "router", "results", "tiles", "wallet", "annotations", "browsing", "docx",
                  "export", "sync", "app", "server", "tools"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
LINK = re.compile(r"target_link_libraries\(\s*(\S+)([^)]*)\)", re.S)
LIBRARY = re.compile(r"add_library\(\s*(\S+)\s+(STATIC|SHARED|OBJECT|INTERFACE)?")


def git_files():
    out = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return out.split()


def cycles(graph):
    """The strongly connected components with more than one node (Tarjan), each sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    files = [f for f in git_files() if f.split("/")[0] in SOURCE_FOLDERS]
    units, folders = {}, {}
    for f in files:
        if not f.endswith((".cpp", ".h")):
            continue
        unit = os.path.splitext(f)[0]
        deps = units.setdefault(unit, set())
        with open(os.path.join(ROOT, f), encoding="utf-8") as fh:
            for inc in INCLUDE.findall(fh.read()):
                if inc.split("/")[0] not in SOURCE_FOLDERS:
                    continue
                target = os.path.splitext(inc)[0]
                if target != unit:
                    deps.add(target)
                    here, there = unit.split("/")[0], target.split("/")[0]
                    if here != there:
                        folders.setdefault(here, set()).add(there)
    failures = []
    for c in cycles(units):
        failures.append("files in a circle: " + " <-> ".join(c))
    for c in cycles(folders):
        failures.append("folders in a circle: " + " <-> ".join(c))

    libraries, owner = {}, {}
    for folder in SOURCE_FOLDERS:
        cmake = os.path.join(ROOT, folder, "CMakeLists.txt")
        if not os.path.exists(cmake):
            continue
        text = open(cmake, encoding="utf-8").read()
        declared = [name for name, kind in LIBRARY.findall(text) if kind != "INTERFACE"]
        if declared != ["quenor_" + folder]:
            failures.append(f"{folder}/ builds {declared or 'no library'}, not one library quenor_{folder}")
        for name in declared:
            owner[name] = folder
        for target, rest in LINK.findall(text):
            libraries.setdefault(target, set()).update(
                w for w in rest.split() if w.startswith("quenor_") and w != target)
    for c in cycles(libraries):
        failures.append("libraries in a circle: " + " <-> ".join(c))
    for lib, deps in libraries.items():
        here = owner.get(lib)
        for dep in deps:
            there = owner.get(dep)
            if here and there and here in folders.get(there, set()):
                failures.append(f"{lib} links {dep}, whose folder includes {here}/")

    for line in failures:
        print(line, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
