#!/usr/bin/env python3
"""The layer check: every `#include "<module>/..."` in src/, and every module a module's
CMakeLists links (`qm_module(<name> DEPS ...)`), must point down the layer table.

A module may include its own headers and those of modules in lower layers. Test code (files
ending in _test.cc, and headers named *test_support* or test_*.h) may also include the test
support headers of modules in its own layer. Anything else — an include that runs back up or
sideways, or a module missing from the table — fails the check with the file and line.

The table is also shown in docs/architecture.md; change both together.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside this script's folder)
"""
import os
import re
import sys

# Lowest first. A module appears once.
LAYERS = [
    ("data", ["resources"]),
    ("core", ["core"]),
    ("base utilities", ["strutil", "timeutil", "tld", "jsonutil", "diskqueue", "sqlfmt", "sqlsafe",
                        "sqlitebackup", "s3util", "promutil", "cron", "tslite", "http", "router",
                        "sessions", "models", "acme", "ops"]),
    ("test support", ["testsupport"]),
    ("composed utilities", ["humanstr", "tmplfuncs", "compressutil", "auth", "form", "settings",
                            "jsutil", "agent", "maintenance"]),
    ("web framework", ["web"]),
    ("log store", ["logs"]),
    ("features", ["search", "alerts", "monitors", "hosts", "metrics", "shippers", "pages"]),
    ("overviews", ["overview", "status"]),
    ("application", ["app"]),
]

DEPS = re.compile(r"qm_module\(\s*([a-z0-9_]+)\s+DEPS\s+(.*?)(?:\bLIBS\b|\bTEST_\w+\b|\))", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"')


def is_test_file(name):
    return name.endswith("_test.cc") or "test_support" in name or name.startswith("test_")


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    layer_of = {}
    for index, (_, modules) in enumerate(LAYERS):
        for m in modules:
            assert m not in layer_of, f"{m} is listed twice"
            layer_of[m] = index
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    faults = []
    for m in modules:
        if m not in layer_of:
            faults.append(f"src/{m}/: a module missing from the layer table (scripts/check_layers.py)")
    for m in modules:
        if m not in layer_of:
            continue
        for root, _, files in os.walk(os.path.join(src, m)):
            for f in sorted(files):
                if not f.endswith((".h", ".cc")):
                    continue
                path = os.path.join(root, f)
                test = is_test_file(f)
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        hit = INCLUDE.match(line)
                        if not hit or hit.group(1) == m or hit.group(1) not in layer_of:
                            continue
                        dep, header = hit.group(1), hit.group(2)
                        if layer_of[dep] < layer_of[m]:
                            continue
                        if test and layer_of[dep] == layer_of[m] and is_test_file(os.path.basename(header)):
                            continue
                        rel = os.path.relpath(path, os.path.join(src, ".."))
                        faults.append(f"{rel}:{number}: {m} ({LAYERS[layer_of[m]][0]}) includes "
                                      f"{dep}/{header} ({LAYERS[layer_of[dep]][0]})")
    for m in modules:
        cmake = os.path.join(src, m, "CMakeLists.txt")
        if m not in layer_of or not os.path.exists(cmake):
            continue
        with open(cmake, encoding="utf-8") as text:
            hit = DEPS.search(text.read())
        for dep in (hit.group(2).split() if hit else []):
            if dep in layer_of and dep != m and layer_of[dep] >= layer_of[m]:
                faults.append(f"src/{m}/CMakeLists.txt: {m} ({LAYERS[layer_of[m]][0]}) links {dep} "
                              f"({LAYERS[layer_of[dep]][0]})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer table")
        return 1
    print(f"layers hold: {len(modules)} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
