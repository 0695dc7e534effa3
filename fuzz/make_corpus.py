#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/: every
binary command and every keyword of the protocol with typical arguments
(cookie id 256 is the association the probe targets open first)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

KEYWORD_ARGS = {
    "get-nb-zolvix": "", "get-nb-usb-client": " 1", "get-nb-tcp-client": "",
    "get-zolvix-descriptor": " 0", "open-device": " 1a2b", "close-device": " 256",
    "zolvix-tcp-assert-srst": " 256 0", "zolvix-usb-init-mode": " 256 0 1",
    "zolvix-usb-current-mode": " 256", "zolvix-exit-mode": " 256",
    "zolvix-usb-idcode": " 256 0", "zolvix-tcp-read-debug-reg": " 256 e000edf0 0",
    "zolvix-tcp-write-debug-reg": " 256 e000edf0 a05f0003 0",
    "zolvix-usb-trace-read": " 256 64", "zolvix-usb-get-status": " 256",
    "zolvix-tcp-version": " 256", "zolvix-tcp-check-voltage": " 256",
    "zolvix-usb-set-swdclk": " 256 2", "zolvix-usb-state": " 256",
    "zolvix-usb-reset": " 256", "zolvix-usb-mode-enter": " 256 2",
    "zolvix-usb-mode-leave": " 256 2", "zolvix-tcp-read-regs": " 256 0",
    "zolvix-tcp-read-reg": " 256 f 0", "zolvix-tcp-write-reg": " 256 1 12345678 0",
    "zolvix-usb-get-rw-status": " 256", "zolvix-tcp-read-mem": " 256 20000000 4 10 0",
    "zolvix-tcp-speed": " 256 fa0 0", "zolvix-config-trace": " 256 1 2 1 1e8480",
    "usb-refresh": "", "zolvix-blink-led": " 0", "zolvix-check": " 0 1a2b",
    "choose-zolvix": " 1a2b", "zolvix-tcp-init-core": " 256 0",
    "zolvix-tcp-close-core": " 256 0", "get-zolvix-chosen": "",
    "register-client": " fuzzclient", "get-version": "",
}


def binary_seeds():
    def req(cmd, fields, length):
        b = bytearray(length)
        b[0] = cmd
        for off, val in fields:
            b[off:off + 4] = struct.pack("<I", val)
        return bytes(b)
    yield "bin0-refresh", req(0, [], 4)
    yield "bin1-count", req(1, [], 4)
    yield "bin2-describe", req(2, [(4, 41)], 8)
    yield "bin3-open", req(3, [(4, 0x1A2B)], 12)
    yield "bin4-close", req(4, [(4, 256)], 8)
    fwd = bytearray(req(5, [(4, 256), (28, 6)], 32))
    fwd[8] = 0xF1
    fwd[24] = 1
    yield "bin5-read", bytes(fwd)
    wr = bytearray(req(5, [(4, 256), (28, 8)], 32))
    wr[8:10] = b"\xf2\x08"
    yield "bin5-write", bytes(wr) + bytes(range(8))
    tr = bytearray(req(5, [(4, 256), (28, 16)], 32))
    tr[24] = 3
    yield "bin5-trace", bytes(tr)
    yield "bin6-version", req(6, [], 4)
    yield "bin7-clients", req(7, [(4, 0x1A2B)], 8)


def text_seeds():
    for keyword, args in KEYWORD_ARGS.items():
        yield "txt-" + keyword, (keyword + args + "\n").encode()
    yield "txt-zolvix-tcp-write-mem", b"zolvix-tcp-write-mem 256 20000000 4 2 0\n" + bytes(8)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for target in ("request", "probe"):
    for name, data in list(binary_seeds()) + list(text_seeds()):
        write(target, name, data)
# Structured targets: the input steers a generator; a few byte patterns
# start each request kind.
for i, pattern in enumerate([b"\x00" * 64, bytes(range(256)), b"\x02\x10" * 40,
                             b"\x03\x00\x20" * 50, b"\x04\xff\x10\x00" * 30]):
    write("sequence", "seed%d" % i, pattern)
    write("probe_replies", "seed%d" % i, pattern)
