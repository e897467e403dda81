#!/usr/bin/env python3
"""Checks that the folders of src/ depend on each other one way only.

Each folder sits in a layer; a file may include headers of its own folder,
of folders in lower layers, and of other folders of its own layer as long as
the folder graph drawn from the #include lines has no circle. A folder below
agent/ never includes agent/ or daemon/: a lower module that needs something
above it calls a hook the agent installs at start-up.

Usage: check-layers.py [SRC_DIR]   (default: src/ next to this script)
       check-layers.py --self-test   (the check catches what it must)
Exit status 0 when the layering holds, 1 with one line per fault otherwise.
"""
import os
import re
import sys
import tempfile

# Lowest first. A sub-folder (agent/host, learning/edge) is a node of its own
# in the graph and takes the layer of its top folder.
LAYERS = [
    ["core"],
    ["net"],
    ["store", "cache", "security", "universe"],
    ["market", "exchanges", "regime", "risk", "positions", "analysis"],
    ["api", "telegram", "cloud", "llm", "learning", "backtest"],
    ["agent", "daemon"],
    ["bin"],
]
TOP = {"agent", "daemon", "bin"}
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
ROOT_RANK = len(LAYERS)  # main.cpp, pch.hpp

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def node_of(rel_path):
    """Folder node of a path relative to src/: "agent/host/x.hpp" -> "agent/host"."""
    parts = rel_path.split("/")
    return "/".join(parts[:-1])


def rank_of(node):
    if node == "":
        return ROOT_RANK
    return RANK.get(node.split("/")[0])


def find_cycle(graph):
    """One circle of the graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def check(src):
    faults = []
    graph = {}
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            node = node_of(rel)
            rank = rank_of(node)
            if rank is None:
                faults.append(f"{rel}: folder '{node.split('/')[0]}' has no layer "
                              "(add it to LAYERS in scripts/check-layers.py)")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.isfile(os.path.join(src, target)):
                        continue  # a header of a library or of the tests
                    to = node_of(target)
                    if to == node:
                        continue
                    to_rank = rank_of(to)
                    if to_rank is None:
                        continue  # reported for its own files
                    where = f"{rel}:{number}: includes \"{target}\""
                    top = to.split("/")[0]
                    if top in TOP and node.split("/")[0] not in TOP and node != "":
                        faults.append(f"{where}: nothing below agent/ may include {top}/ "
                                      "(install a hook from the agent instead)")
                    elif to_rank > rank:
                        faults.append(f"{where}: {to}/ is in a higher layer than {node or 'src'}/")
                    graph.setdefault(node, set()).add(to)
    cycle = find_cycle(graph)
    if cycle:
        faults.append("folders include each other in a circle: " + " -> ".join(cycle))
    return faults


def self_test():
    """Small trees with one fault each: the check must find exactly it."""
    cases = [
        ("clean", {"core/a.hpp": "", "market/b.cpp": '#include "core/a.hpp"',
                   "agent/c.cpp": '#include "market/b.hpp"', "market/b.hpp": ""}, []),
        ("upward include", {"core/a.hpp": "", "market/b.cpp": '#include "agent/c.hpp"',
                            "agent/c.hpp": ""}, ["nothing below agent/"]),
        ("higher layer", {"store/a.cpp": '#include "analysis/b.hpp"', "analysis/b.hpp": ""},
         ["higher layer"]),
        ("circle", {"market/a.cpp": '#include "exchanges/b.hpp"', "market/a.hpp": "",
                    "exchanges/b.cpp": '#include "market/a.hpp"', "exchanges/b.hpp": ""},
         ["circle"]),
        ("unplaced folder", {"misc/a.hpp": ""}, ["has no layer"]),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text + "\n")
            faults = check(root)
        ok = len(faults) == len(expected) and all(
            any(e in f for f in faults) for e in expected)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {faults}")
        failed += not ok
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    faults = check(os.path.normpath(src))
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} fault(s)")
        return 1
    print("check-layers: folders depend on each other one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
