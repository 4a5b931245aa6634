#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Checks the include order of src/: each room includes only rooms below it, and
# inside core no units include each other in a ring, but the pairs named below.
# A unit is a .h with its .cpp. Prints what it finds; exits 1 on a breach.
import os
import re
import sys

ROOMS = ["util", "settings", "core", "protocol", "startup"]  # from the floor up
# Pairs that are one concern: a trusted balancer's connection is admitted once
# its PROXY header is whole.
PAIRS = {frozenset({"admission", "balancer_intake"})}

INCLUDE = re.compile(r'\s*#include\s+"([a-z_]+)/([a-z_0-9]+)\.h"')


def arrows(src):
    found = {}
    for room in ROOMS:
        folder = os.path.join(src, room)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            unit, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            targets = found.setdefault((room, unit), set())
            with open(os.path.join(folder, name)) as source:
                for line in source:
                    match = INCLUDE.match(line)
                    if match and (match.group(1), match.group(2)) != (room, unit):
                        targets.add((match.group(1), match.group(2)))
    return found


def rings(graph):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for target in graph.get(unit, ()):
            if target not in index:
                visit(target)
                low[unit] = min(low[unit], low[target])
            elif target in on_stack:
                low[unit] = min(low[unit], index[target])
        if low[unit] == index[unit]:
            ring = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                ring.append(member)
                if member == unit:
                    break
            if len(ring) > 1:
                out.append(sorted(ring))

    sys.setrecursionlimit(10000)
    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return out


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    found = arrows(src)
    breaches = 0
    for (room, unit), targets in sorted(found.items()):
        for target_room, target in sorted(targets):
            if target_room in ROOMS and ROOMS.index(target_room) > ROOMS.index(room):
                print(f"upward: {room}/{unit} includes {target_room}/{target}")
                breaches += 1
    core = {unit: {t for r, t in targets if r == "core"}
            for (room, unit), targets in found.items() if room == "core"}
    for ring in rings(core):
        allowed = len(ring) == 2 and frozenset(ring) in PAIRS
        print(("pair: " if allowed else "ring: ") + ", ".join(ring))
        breaches += 0 if allowed else 1
    print(f"{len(core)} units in core, {breaches} breaches")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
