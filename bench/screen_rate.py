#!/usr/bin/env python3
"""The rate at which a door sends a big screen to its caller: the door started as a BBS host
starts it (the caller's loopback TCP connection as descriptor 3, TAVRIN_COM1=fd:3, no sysop
terminal) in a BBS
directory whose VN!WHO.ANS begins with SCREEN-STARTS-HERE and ends with SCREEN-ENDS-HERE; the
caller reads everything and presses a key at the prompt. Prints MiB a second between the two
markers.

Usage: screen_rate.py DOOR BBS_DIR SCREEN_BYTES
"""

import os
import socket
import subprocess
import sys
import time


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    door, bbs, size = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    # Loopback TCP, as a BBS host's telnet caller comes in.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    caller = socket.create_connection(listener.getsockname())
    caller.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    door_end, _ = listener.accept()
    listener.close()
    fd = door_end.detach()
    if fd != 3:
        os.dup2(fd, 3)
        os.close(fd)
    os.set_inheritable(3, True)
    env = dict(os.environ, TAVRIN_COM1="fd:3", TAVRIN_CONSOLE="none", PCEXPRESS="")
    # The door and its caller each on a processor of their own, the same two every time, so
    # that runs compare like with like.
    cpus = sorted(os.sched_getaffinity(0))
    door_cpus = {cpus[-1]}
    if len(cpus) >= 2:
        os.sched_setaffinity(0, {cpus[-2]})
    child = subprocess.Popen([door], cwd=bbs, env=env, pass_fds=(3,), stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: os.sched_setaffinity(0, door_cpus))
    os.close(3)
    got = bytearray()
    start = end = None
    pressed = False
    chunk = bytearray(1 << 20)
    view = memoryview(chunk)
    while True:
        n = caller.recv_into(view)
        if n == 0:
            break
        got += view[:n]
        # Only the bytes that came now, and a marker's length before them, are looked at.
        at = max(0, len(got) - n - 32)
        if start is None and got.find(b"SCREEN-STARTS-HERE", at) >= 0:
            start = time.monotonic()
        if end is None and got.find(b"SCREEN-ENDS-HERE", at) >= 0:
            end = time.monotonic()
        if not pressed and end is not None and got.find(b"Press any key", at) >= 0:
            caller.send(b"x")
            pressed = True
    child.wait()
    if start is None or end is None or end <= start:
        sys.exit("the screen did not come")
    print("%.2f" % (size / (1 << 20) / (end - start)))


if __name__ == "__main__":
    main()
