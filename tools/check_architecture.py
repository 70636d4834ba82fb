#!/usr/bin/env python3
"""Checks the module arrows of docs/ARCHITECTURE.md against the build.

The build writes the module graph by folder to <build>/tavik_modules.txt
(cmake/TavikModule.cmake). The arrows block of the architecture page lists,
for each module or program folder, the modules it uses:

    share ──────> http, transport (peer context)
    config, logging ──> base

Text in parentheses is commentary. Every module uses base; an arrow names it
only for a module that uses nothing else. Also refuses #include paths that climb out of a folder ("../"),
which would step around the module boundaries.

    tools/check_architecture.py [build-dir]       (default: build)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def built_graph(build):
    graph = {}
    for line in (build / "tavik_modules.txt").read_text().splitlines():
        if not line.strip():
            continue
        name, _, deps = line.partition(":")
        name = name.strip()
        if name == "base":
            continue
        graph[name] = {d for d in deps.split() if d != "base"}
    return graph


def documented_graph(doc):
    text = doc.read_text()
    block = re.search(r"## Modules\n.*?```\n(.*?)```", text, re.S)
    if not block:
        sys.exit(f"{doc}: no arrows block under '## Modules'")
    # An arrow may go on over indented lines that follow it.
    arrows = []
    for line in block.group(1).splitlines():
        if "─>" in line:
            arrows.append(line)
        elif arrows and line.startswith(" ") and line.strip():
            arrows[-1] += " " + line.strip()
    graph = {}
    for line in arrows:
        left, right = re.split(r"\s*─+>\s*", line, maxsplit=1)
        right = re.sub(r"\([^)]*\)", "", right)
        right = right.split("←")[0]
        uses = {u.strip() for u in right.split(",") if u.strip()}
        uses.discard("base")
        for name in (n.strip() for n in left.split(",")):
            graph[name] = uses
    return graph


def climbing_includes():
    bad = []
    for folder in ("internal", "cmd"):
        for f in sorted((ROOT / folder).rglob("*")):
            if f.suffix not in (".h", ".cpp"):
                continue
            for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                if re.match(r'\s*#\s*include\s*"[^"]*\.\./', line):
                    bad.append(f"{f.relative_to(ROOT)}:{n}: {line.strip()}")
    return bad


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    built = built_graph(build)
    documented = documented_graph(ROOT / "docs" / "ARCHITECTURE.md")
    problems = []
    for name in sorted(set(built) | set(documented)):
        if name not in documented:
            problems.append(f"{name}: built but has no arrow (uses {', '.join(sorted(built[name])) or 'base'})")
            continue
        if name not in built:
            problems.append(f"{name}: has an arrow but is not built")
            continue
        missing = built[name] - documented[name]
        extra = documented[name] - built[name]
        if missing:
            problems.append(f"{name}: uses {', '.join(sorted(missing))}, which its arrow does not show")
        if extra:
            problems.append(f"{name}: arrow shows {', '.join(sorted(extra))}, which it does not use")
    problems += [f"{b}: an include must not climb out of its folder" for b in climbing_includes()]
    if problems:
        print("docs/ARCHITECTURE.md and the build disagree:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
