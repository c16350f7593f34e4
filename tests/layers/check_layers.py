#!/usr/bin/env python3
"""Checks that every module includes only headers of itself and of the modules
below it, and that the library module's internal headers are never reached
through the host headers' prefix ("castvault/").

    check_layers.py ROOT     exit 0 when the tree keeps the order, else 1
                             with one line per offending include

Modules, bottom to top (a module may include what is on its line and below):
    api           include/castvault          the host interface
    platform      platform/                  OS services
    d3d11         platform/d3d11/            the software Direct3D 11 layer
    media         media/                     types shared by the layers above
    encodecommon  EncodeCommon/              the encoder layer
    core          castvault/                 the library module
    runtimes      runtimes/                  stand-in runtimes
    host          tools/demo, tools/hello-host, tools/probes: programs of a host
    tools         tools/                     the other programs
Tests and benchmarks may include anything.
"""
import os
import re
import sys

ALLOWED = {
    "api": {"api"},
    "platform": {"platform"},
    "d3d11": {"d3d11", "platform"},
    "media": {"media", "api"},
    "encodecommon": {"encodecommon", "media", "d3d11", "platform", "api"},
    "core": {"core", "encodecommon", "media", "d3d11", "platform", "api"},
    "runtimes": {"runtimes", "encodecommon", "media", "d3d11", "platform", "api"},
    "host": {"host", "d3d11", "platform", "api"},
    "tools": {"tools", "core", "encodecommon", "media", "d3d11", "platform", "api"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^>"]+)[>"]')
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")


def module_of(path):
    """The module of a file, by its path relative to the root (None: not checked)."""
    parts = path.split("/")
    if parts[0] == "include" and len(parts) > 1 and parts[1] == "castvault":
        return "api"
    if parts[0] == "platform":
        return "d3d11" if len(parts) > 1 and parts[1] == "d3d11" else "platform"
    if parts[0] == "media":
        return "media"
    if parts[0] == "EncodeCommon":
        return "encodecommon"
    if parts[0] == "castvault":
        return "core"
    if parts[0] == "runtimes":
        return "runtimes"
    if parts[0] == "tools":
        if len(parts) > 1 and parts[1] in ("demo", "hello-host", "probes"):
            return "host"
        return "tools"
    return None


def resolve(root, including, name):
    """The file an include names, relative to the root, or None for a system
    or third-party header. Tried in the compiler's order: the including
    file's folder, the host headers, the library module's folder (its
    internal headers), the source root."""
    folder = os.path.dirname(including)
    for base in (folder, "include", "castvault", ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    faults = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not d.startswith("build"))
        for file in sorted(files):
            if not file.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.relpath(os.path.join(folder, file), root)
            module = module_of(path)
            if module is None:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    name = match.group(1)
                    target = resolve(root, path, name)
                    if target is None:
                        continue
                    if name.startswith("castvault/") and not target.startswith("include/castvault/"):
                        faults.append(f"{path}:{number}: {name}: an internal header through the host "
                                      "headers' prefix (include it by its path in castvault/)")
                    used = module_of(target)
                    if used is not None and used not in ALLOWED[module]:
                        faults.append(f"{path}:{number}: {name}: {module} may not include {used}")
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the module order")
        return 1
    print("module order kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
