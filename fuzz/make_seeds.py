#!/usr/bin/env python3
"""Makes the seed corpus of each fuzz target in fuzz/corpus/<target>/ from real inputs: the
sample BBS's host files (built by mkhost from examples/bbs/*.txt), its screens, the door's own
texts and what it sends a caller, keys as tmux and xterm-style terminals send them, what a
telnet client sends, and the answers of a Hayes modem. Each seed is in the input format the target's file describes.

    fuzz/make_seeds.py build/mkhost
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "bbs"
CORPUS = ROOT / "fuzz" / "corpus"

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254


def host_file(mkhost, text_name, edits=None):
    """The binary host file mkhost builds from a text form of the sample, fields edited."""
    text = (SAMPLE / text_name).read_text()
    for field, value in (edits or {}).items():
        lines = [f"{field} = {value}" if l.startswith(field + " =") else l
                 for l in text.splitlines()]
        text = "\n".join(lines) + "\n"
    with tempfile.TemporaryDirectory() as tmp:
        source = pathlib.Path(tmp) / text_name
        target = pathlib.Path(tmp) / "out"
        source.write_text(text)
        subprocess.run([mkhost, "build", str(source), str(target)], check=True,
                       stdout=subprocess.DEVNULL)
        return target.read_bytes()


def host_files(mkhost):
    drop = host_file(mkhost, "PCEDOOR.DA0.txt")
    remote = host_file(mkhost, "PCEDOOR.DA0.txt", {"LocalLogon": "0"})
    config = host_file(mkhost, "EXPRESS.CF0.txt")

    def seed(flags, d, c):
        return bytes([flags, len(d) & 0xFF, len(d) >> 8]) + d + c

    return {
        "sample": seed(3, drop, config),
        "sample-local-switch": seed(7, drop, config),
        "remote-call": seed(3, remote, config),
        "drop-file-only": seed(1, drop, b""),
        "configuration-only": seed(2, b"", config),
        "longer-than-records": seed(3, drop + b"\x1a", config + b"tail"),
    }


def door_stream():
    """What the door sent a caller on the sample BBS (the end-to-end tests' golden stream),
    without the line's opening negotiation and with IAC IAC as one byte."""
    stream = (ROOT / "tests" / "e2e" / "golden" / "remote_who.bytes").read_bytes()
    return stream[15:].replace(b"\xff\xff", b"\xff")


def screens():
    return {p.name: p.read_bytes() for p in sorted(SAMPLE.glob("*.AN*")) + sorted(SAMPLE.glob("*.ASC"))}


def ansi_render():
    seeds = {}
    for name, screen in screens().items():
        seeds[name] = bytes([0, 0]) + screen
        seeds[name + "-mono-50-rows-frames-of-7"] = bytes([1 | 2 << 1, 7]) + screen
        seeds[name + "-small-terminal"] = bytes([4 << 3, 64]) + screen
    seeds["door-to-caller"] = bytes([0, 0]) + door_stream()
    seeds["door-to-caller-frames-of-40"] = bytes([0, 40]) + door_stream()
    seeds["cursor-moves-and-erases"] = bytes([0, 5]) + (
        b"\x1b[2J\x1b[10;70HX\x1b[5A\x1b[20C\x1b[1K\x1b[s\x1b[25;80H\x1b[0J\x1b[u"
        b"\x1b[1;5;7;33;44mbright\x1b[0m\x1b[?25l\x07\x0c")
    return seeds


def output_text():
    # The door's own texts, with the sample caller's and board's data.
    data = [b"Mira Halvorsen", b"Eastmoor Harbour", b"555-0147", b"The Quiet Lighthouse",
            b"\x1b[0;1;34m"]
    texts = [b"@USERNAME@", b"@LOCATION@", b"@DATE@", b"Date", b"@TIME@", b"@X1CNode text",
             b"@LASTTIME@", b"@CALLS@", b"@TIMELEFT@", b"@NODENR@", b"@BAUD@", b"@PHONENR@",
             b"@X03 Press any key to resume to @X05pc/x@X03! ",
             b"|07TAVRiN: Inactivity occured at @TIME@ on @DATE@.",
             b"|01|15|20|35|40|47|51|54 @X00@X0F@X1F@X80@X90@X91@X94 @CLREOL@@CLS@"]
    return {
        "door-texts": bytes([1 | 2 | 4 | 8 | 64]) + b"\0".join(data + texts),
        "door-texts-lines-quiet": bytes([1 | 2 | 4 | 8 | 16 | 32]) + b"\0".join(data + texts),
        "no-ansi": bytes([2 | 4 | 8]) + b"\0".join(data + texts),
        "name-with-macros": bytes([15 | 64]) + b"\0".join(
            [b"@USERNAME@@USERNAME@", b"|05@X1F", b"\a", b"@CLS@"] + [b""] + texts[:3]),
    }


# Keys as tmux 3.3 in an 80x24 session sends them to its pane, captured with
# "tmux send-keys Up Down Left Right Home End PageUp PageDown IC DC F1 F2 F5 F10 F12 S-F3 C-Up
# S-Up C-Right M-x M-1 C-F5 BTab Enter BSpace Tab C-a", then the text "é░" and Escape.
TMUX_KEYS = bytes.fromhex(
    "1b5b411b5b421b5b441b5b431b5b317e1b5b347e1b5b357e1b5b367e1b5b327e1b5b337e1b4f501b4f51"
    "1b5b31357e1b5b32317e1b5b32347e1b5b313b32521b5b313b35411b5b313b32411b5b313b35431b781b31"
    "1b5b31353b357e1b5b5a0d7f0901c3a9e296911b")

# What a telnet client (GNU inetutils telnet 2.4, in a 100x30 pseudo-terminal) sent to a
# server that opened as the line does (WILL ECHO, WILL SGA, DO SGA, WILL BINARY, DO BINARY),
# then asked DO TTYPE, DO NAWS, DO NEW-ENVIRON, SB TTYPE SEND and SB NEW-ENVIRON SEND; the
# user typed "y", Enter and Up. And the same client to a server offering only WILL ECHO and
# WILL SGA, so that it stays in NVT mode (Enter is CR NUL; the line leaves the NUL out).
TELNET_CLIENT = bytes.fromhex(
    "fffd01fffd03fffb03fffd00fffb00fffb18fffb1ffffa1f0064001efff0fffb27fffa18005854"
    "45524dfff0fffa2700fff0790d1b5b41")
TELNET_CLIENT_NVT = bytes.fromhex("fffd01fffd03790d00")


def telnet_steps(wire):
    """The socket_line steps that send this wire stream as the caller."""
    steps, data, i = b"", b"", 0

    def flush():
        nonlocal steps, data
        while data:
            steps += bytes([0, len(data[:255])]) + data[:255]
            data = data[255:]

    while i < len(wire):
        if wire[i] != IAC:
            data += wire[i:i + 1]
            i += 1
            continue
        command = wire[i + 1]
        if command == IAC:
            data += b"\xff"
            i += 2
            continue
        flush()
        if WILL <= command <= DONT:
            steps += bytes([2, command - WILL, wire[i + 2]])
            i += 3
        elif command == SB:
            body, j = b"", i + 3
            while not (wire[j] == IAC and wire[j + 1] == SE):
                body += wire[j:j + 1]
                j += 2 if wire[j] == IAC else 1
            steps += bytes([3, wire[i + 2], len(body) & 0xFF, len(body) >> 8, len(body)]) + body
            i = j + 2
        else:
            steps += bytes([1, command])
            i += 2
    flush()
    return steps


def key_decoder():
    # What xterm, VTE, the Linux console and PuTTY send for keys, and things they send that
    # are no keys (mouse reports, focus events).
    typed = (b"hello\r\x7f\x08\t\x1b[A\x1b[1;2B\x1bOC\x1b[1;5D\x1b[H\x1b[F\x1b[2~\x1b[3;5~"
             b"\x1b[5~\x1b[6~\x1bOP\x1bOQ\x1b[15;2~\x1b[24;5~\x1b[11~\x1b[[A\x1b[[E\x1b[25~"
             b"\x1b[Z\x1bx\x1b1\x1b=\x1b[M !!\x1b[I\x1b[O\x1b[<0;10;5M\xc3\xa9\xe2\x96\x91"
             b"\x1bOp\x1bOM\x1b\x1b[A\x1b")
    cuts = [1, 8, 9, 12, 30, 31, 57, 58, 100, 101, 102]
    cut_bytes = b"".join(bytes([c & 0xFF, c >> 8]) for c in cuts)
    tmux_cuts = b"".join(bytes([c, 0]) for c in range(3, len(TMUX_KEYS), 7))
    return {
        "tmux-keys-whole": bytes([0, 0]) + TMUX_KEYS,
        "tmux-keys-cut": bytes([0, len(tmux_cuts) // 2]) + tmux_cuts + TMUX_KEYS,
        "terminal-keys-whole": bytes([0, 0]) + typed,
        "terminal-keys-cut": bytes([0, len(cuts)]) + cut_bytes + typed,
        "piped-keys": bytes([1, 2]) + bytes([3, 0, 4, 0]) + b"ab\r\ncd\nef\r",
    }


def socket_line():
    # Steps: 0 data, 1 command, 2 negotiation, 3 subnegotiation, 4 broken subnegotiation,
    # 5 RTS, 6 UART sends, 7 caller writes, 8 UART takes, 9 flush or DTR drop.
    def data(b):
        return bytes([0, len(b)]) + b

    def neg(verb, option):
        return bytes([2, verb - WILL, option])

    def sub(option, body, step=3):
        return bytes([step, option, len(body) & 0xFF, len(body) >> 8, len(body)]) + body

    # A telnet client's opening: its own offers, then window size and terminal type.
    opening = (neg(DO, 3) + neg(WILL, 24) + neg(WILL, 31) + neg(WILL, 32) + neg(WILL, 33) +
               neg(WILL, 39) + neg(DO, 1) + neg(DO, 0) + neg(WILL, 0) + bytes([7, 0]) +
               sub(31, bytes([0, 80, 0, 24])) + sub(24, b"\x00XTERM") + bytes([7, 5, 7, 0]))
    answer = bytes([6, 11]) + b"WHO\xff\r\n\x1b[2J!" + bytes([9, 0])
    keys = data(b"y\r") + bytes([8, 10]) + data(b"\xff\xfe") + bytes([7, 0, 8, 255])
    take_all = bytes([7, 0, 8, 255])
    return {
        "telnet-client": telnet_steps(TELNET_CLIENT) + take_all + answer + take_all,
        # written in pieces of 5, 9 and 40 bytes, the UART taking 3 bytes in between
        "telnet-client-in-pieces": telnet_steps(TELNET_CLIENT) + answer +
        bytes([7, 5, 7, 9, 8, 3, 7, 40, 8, 255]) + take_all,
        "telnet-client-nvt": telnet_steps(TELNET_CLIENT_NVT) + take_all + answer,
        "door-to-caller": telnet_steps(TELNET_CLIENT) + take_all + b"".join(
            bytes([6, len(chunk)]) + chunk + bytes([9, 0])
            for chunk in (door_stream()[i:i + 255] for i in range(0, len(door_stream()), 255))) +
        data(b"x") + take_all,
        "client-opening": opening + answer + keys,
        "commands-between-data": data(b"a") + bytes([1, 241, 1, 246]) + data(b"b") +
        sub(31, b"\x00\xff\x00\x18") + sub(24, b"\x01", 4) + bytes([241]) + data(b"c") +
        bytes([7, 3, 7, 1, 7, 0, 8, 255]),
        "rts-held": bytes([5]) + data(b"held back") + bytes([7, 0, 8, 255, 5, 8, 255]),
        "hang-up": answer + bytes([9, 0x55]) + data(b"late") + bytes([7, 0]),
    }


def hayes_response():
    # Steps: 0 the modem answers, 1 read a response, 2 the layer's characters, 3 a command.
    def answer(b):
        return bytes([0, len(b)]) + b

    read = bytes([1, 18])
    return {
        "verbal": answer(b"ATH\r\r\nOK\r\n") + read + answer(b"\r\nCONNECT 14400/ARQ\r\n") + read +
        answer(b"\r\nRING\r\n") + read + answer(b"\r\nNO CARRIER\r\n") + read,
        "numeric": answer(b"0\r5\r10\r3\r") + read * 4,
        "error-corrected": bytes([2, 13, 10, ord("/"), 2]) + b"AT" + bytes([3]) + b"ARQ" +
        answer(b"\r\nCONNECT 2400/ARQ\r\n") + read,
        "commands": answer(b"\r\nOK\r\n") + bytes([3, 7, 0, 0]) + answer(b"0\r") +
        bytes([3, 4, 255, 255]) + answer(b"\r\nBUSY\r\n") + bytes([3, 21, 255, 255]),
    }


def modem_model():
    # First byte: the rate (index) and bit 7 for a call already up. Steps: 0 the computer
    # sends, 1 the clock moves (1/50 s), 2 DTR, 3 the telephone's carrier, 4 the telephone
    # sends, 5 the computer reads.
    def send(b):
        return bytes([0, len(b)]) + b

    def wait(fiftieths):
        return bytes([1, fiftieths])

    return {
        "commands": bytes([5]) + send(b"ATZ\r") + bytes([5]) + send(b"ATE0V0Q0X4&C1&D2\r") +
        send(b"ATS0=1S2=43S12=50\r") + send(b"ATS2?\r") + send(b"AT&F\r") + send(b"A/") +
        bytes([5]),
        "dial-and-escape": bytes([5, 3]) + send(b"ATDT5551234\r") + bytes([5]) + send(b"data") +
        bytes([4, 5]) + b"hello" + bytes([5]) + wait(60) + send(b"+++") + wait(60) + bytes([5]) +
        send(b"ATO\r") + bytes([5]) + send(b"ATH0\r") + bytes([5]),
        "incoming-call": bytes([0, 3]) + wait(255) + bytes([5]) + send(b"ATA\r") + bytes([5]) +
        bytes([3, 5, 2]) + wait(10) + bytes([5]),
        "online-from-the-start": bytes([0x80 | 8]) + send(b"ATH\r+++") + wait(80) + bytes([5]) +
        bytes([4, 3]) + b"bye" + bytes([3, 5]),
    }


def screen_file():
    seeds = {}
    for name, screen in screens().items():
        seeds[name + "-paged"] = bytes([3, 24, 2]) + b"Yn" + screen
        seeds[name + "-short-screen"] = bytes([3, 4, 3]) + b"yNY" + screen
    lines = b"".join(b"Line %d\r\n" % i for i in range(1, 60))
    seeds["long-text-no-keys"] = bytes([1, 24, 0]) + lines
    seeds["long-text-lf-only"] = bytes([1, 10, 5]) + b"YYYYn" + lines.replace(b"\r\n", b"\n")
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    mkhost = sys.argv[1]
    targets = {
        "host_files": host_files(mkhost),
        "ansi_render": ansi_render(),
        "output_text": output_text(),
        "key_decoder": key_decoder(),
        "socket_line": socket_line(),
        "hayes_response": hayes_response(),
        "modem_model": modem_model(),
        "screen_file": screen_file(),
    }
    for target, seeds in targets.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name.replace("!", "")).write_bytes(data)


if __name__ == "__main__":
    main()
