#!/usr/bin/env python3
"""Instructions per byte on the display path, by layer, from a callgrind profile.

Usage: callgrind_layers.py CALLGRIND_OUT BYTES [--target N] [--functions N]

Each instruction counts for the layer of the source file it comes from, inlined code
included (callgrind's fi=/fe= lines), so that a register access inlined into the driver
counts for the I/O space and not for the driver. Code from system headers counts for the
function it was inlined into; code without debug information (the C library, libtelnet) is
placed by its function's name. `make profile` runs it on a profile of display_profile.
"""

import collections
import re
import sys

# First match wins: (layer, source path fragments).
LAYERS = [
    ("UART register model (pc/uart)", ["pc/uart/"]),
    ("UART driver (comm/uart_driver)", ["comm/uart_driver"]),
    ("port I/O, dispatch, PIC, interrupts", ["comm/port_io", "comm/dispatch", "comm/port.h",
                                             "pc/io/", "pc/pic/", "pc/cpu/"]),
    ("output core (kit/output, port policy)", ["kit/output/output", "kit/output/colours",
                                               "kit/output/macros", "kit/output/format",
                                               "kit/lifecycle/", "kit/input/"]),
    ("local ANSI emulation (kit/console)", ["kit/console/"]),
    ("line and telnet (pc/line)", ["pc/line/", "libtelnet"]),
    ("screen-file reading (kit, runtime, DOS)", ["kit/output/screen_file", "pc/runtime/",
                                                 "pc/dos/"]),
    ("window writes (pc/video)", ["pc/video/", "pc/bios/video"]),
    ("terminal drawing (pc/terminal)", ["pc/terminal/"]),
    ("machine, scheduler, clock", ["pc/machine/", "pc/scheduler/", "pc/clock/", "pc/bios/",
                                   "pc/memory/", "pc/posix/"]),
]
OTHER = "C library and the rest"

# Functions without source, by name.
NAMED = [
    (re.compile(r"^(telnet_|_send$|_process|_negotiate|_event|_buffer_byte|_subnegotiate)"),
     "line and telnet (pc/line)"),
    (re.compile(r"^(send|__send|__libc_send|recv|__libc_recv|sendto|recvfrom)$"),
     "line and telnet (pc/line)"),
    (re.compile(r"^(read|__read|__libc_read|__read_nocancel|lseek|__lseek|lseek64|fcntl.*)$"),
     "screen-file reading (kit, runtime, DOS)"),
]


def layer_of_file(path):
    for name, fragments in LAYERS:
        if any(f in path for f in fragments):
            return name
    return None


def parse(path):
    files, functions = {}, {}

    def name(table, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text.strip())
        if not m:
            return text.strip()
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "???")

    cost = collections.Counter()  # (file of the code, function, file of the function) -> Ir
    fl = fi = fn = "???"
    skip_next_cost = False
    with open(path, errors="replace") as profile:
        for line in profile:
            if not line or line[0] == "#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip_next_cost:
                    skip_next_cost = False  # a call's inclusive cost: not this function's own
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    cost[(fi, fn, fl)] += int(fields[1])
                continue
            key, _, value = line.partition("=")
            if key == "fl":
                fl = fi = name(files, value)
            elif key in ("fi", "fe"):
                fi = name(files, value)
            elif key == "fn":
                fn = name(functions, value)
                fi = fl
            elif key in ("cfi", "cfl"):
                name(files, value)
            elif key == "cfn":
                name(functions, value)
            elif key == "calls":
                skip_next_cost = True
    return cost


def layer_of(code_file, function, function_file):
    layer = layer_of_file(code_file)
    if layer:
        return layer
    layer = layer_of_file(function_file)
    if layer:
        return layer
    base = function.split("(")[0].split("'")[0]
    for pattern, named in NAMED:
        if pattern.search(base):
            return named
    return OTHER


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bytes_shown = int(sys.argv[2])
    options = dict(zip(sys.argv[3::2], sys.argv[4::2]))
    top = int(options.get("--functions", 0))
    target = float(options["--target"]) if "--target" in options else None
    cost = parse(sys.argv[1])
    layers = collections.Counter()
    by_function = collections.Counter()
    for (code_file, function, function_file), ir in cost.items():
        layers[layer_of(code_file, function, function_file)] += ir
        by_function[(layer_of(code_file, function, function_file), function)] += ir
    total = sum(layers.values())
    print(f"{'layer':44} {'instructions a byte':>20}")
    for name, _ in LAYERS + [(OTHER, None)]:
        if layers[name]:
            print(f"{name:44} {layers[name] / bytes_shown:20.1f}")
    print(f"{'total':44} {total / bytes_shown:20.1f}")
    if target is not None:
        met = total / bytes_shown <= target
        print(f"target: at most {target:.0f} instructions a byte: {'met' if met else 'NOT MET'}")
    for (layer, function), ir in by_function.most_common(top):
        print(f"{ir / bytes_shown:8.1f}  {layer[:24]:24}  {function[:90]}")


if __name__ == "__main__":
    main()
