#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small, valid or nearly valid exchanges: the program files of the tests, the
worked packets of the framing and the dongle, and complete STK500 and MegaLoad downloads of
the fuzz targets' fixed images (see FuzzSupport.cpp). Run it again after changing those."""

import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
TEST_IMAGES = os.path.join(HERE, "..", "tests", "data", "image")
TEST_ELF = os.path.join(HERE, "..", "tests", "data", "elf")


def crc8(crc, byte):
    data = ((crc ^ byte) << 8) & 0xFFFF
    for _ in range(8):
        if data & 0x8000:
            data ^= 0x8380
        data = (data << 1) & 0xFFFF
    return data >> 8


def crc8_over(data, seed=0):
    for b in data:
        seed = crc8(seed, b)
    return seed


def frame(payload):
    body = bytes([len(payload)]) + bytes(payload)
    return bytes([0x83]) + body + bytes([crc8_over(body), 0x82])


def write_seeds(target, seeds):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, content in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


# ---------------------------------------------------------------------------------------------
# Record parser: the tests' program files and a few hand-made lines.

def ihex(addr, rtype, data):
    rec = bytes([len(data), addr >> 8, addr & 0xFF, rtype]) + bytes(data)
    return ":" + rec.hex().upper() + "%02X" % ((-sum(rec)) & 0xFF) + "\n"


def srec(digit, addr_len, addr, data):
    body = addr.to_bytes(addr_len, "big") + bytes(data)
    count = len(body) + 1
    check = (~(count + sum(body))) & 0xFF
    return "S%d%02X%s%02X\n" % (digit, count, body.hex().upper(), check)


def record_parser_seeds():
    seeds = {}
    for name in ("blink.hex", "blink.srec", "blink-s2.srec", "blink-s3.srec",
                 "blink-obs64.hex", "blink-s3-obs64.srec", "start-address.hex"):
        with open(os.path.join(TEST_IMAGES, name), "rb") as f:
            seeds[name] = f.read()
    seeds["ihex-segment-base.hex"] = (
        "; comment before the records\n" + ihex(0, 0, range(16)) + ihex(0, 2, [0x10, 0x00])
        + ihex(0x0010, 0, range(16, 32)) + ihex(0, 1, []) + ihex(0x20, 0, [1, 2])).encode()
    seeds["ihex-64-bytes.hex"] = (ihex(0x100, 0, range(64)) + ihex(0, 1, [])).encode()
    seeds["srec-all-kinds.srec"] = (
        srec(0, 2, 0, b"hdr") + srec(1, 2, 0x100, range(16)) + srec(2, 3, 0x10000, range(8))
        + srec(3, 4, 0xFFFFFFF0, range(16)) + srec(5, 2, 3, []) + srec(9, 2, 0, [])).encode()
    seeds["srec-short-s1.srec"] = b"S1020000FD\n"
    seeds["ihex-lowercase-crlf.hex"] = ihex(0, 0, [0xAB, 0xCD]).lower().replace("\n", "\r\n").encode()
    # ReadFile tells an ELF file by its first bytes.
    seeds["elf-text-and-data.elf"] = elf([(PT_LOAD, 0, bytes(range(64)), 0),
                                          (PT_LOAD, 64, b"data", 0)])
    return seeds


# ---------------------------------------------------------------------------------------------
# ELF reader: small files made here, and the toolchain's own when avr-gcc is at hand.

PT_LOAD, PT_NOTE = 1, 4


def elf(headers, machine=83, elf_type=2):
    """An ELF32 little-endian file; headers are (type, physical address, data, memory size)."""
    table_end = 52 + 32 * len(headers)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    out = bytearray(ident + struct.pack("<HHIIIIIHHHHHH", elf_type, machine, 1, 0, 52, 0, 0,
                                        52, 32, len(headers), 40, 0, 0))
    data = bytearray()
    for ptype, paddr, content, memsz in headers:
        offset = table_end + len(data)
        out += struct.pack("<IIIIIIII", ptype, offset, paddr, paddr, len(content),
                           max(memsz, len(content)), 5, 1)
        data += content
    return bytes(out + data)


def toolchain_elves():
    seeds = {}
    with tempfile.TemporaryDirectory() as folder:
        try:
            subprocess.run(["sh", os.path.join(TEST_ELF, "make-elf-fixtures.sh"), folder],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            return seeds
        for name in ("plain.elf", "memories.elf"):
            with open(os.path.join(folder, name), "rb") as f:
                seeds[name] = f.read()
    return seeds


def elf_reader_seeds():
    text = bytes(range(256)) * 5
    seeds = {
        "text-and-data.elf": elf([(PT_LOAD, 0, text, 0), (PT_LOAD, len(text), b"data", 0),
                                  (PT_LOAD, 0x800104, b"", 40)]),
        "all-memories.elf": elf([(PT_LOAD, 0, b"\x0c\x94\x34\x00", 0),
                                 (PT_LOAD, 0x810000, b"eeprom", 0),
                                 (PT_LOAD, 0x820000, b"\xff\xde\xfd", 0),
                                 (PT_LOAD, 0x830000, b"\xcf", 0),
                                 (PT_LOAD, 0x840000, b"\x1e\x95\x0f", 0)]),
        "overlap-agrees.elf": elf([(PT_LOAD, 0x100, b"abcd", 0), (PT_LOAD, 0x102, b"cdef", 0),
                                   (PT_NOTE, 0, b"note", 0)]),
        "overlap-disagrees.elf": elf([(PT_LOAD, 0x100, b"abcd", 0), (PT_LOAD, 0x102, b"xy", 0)]),
        "across-eeprom.elf": elf([(PT_LOAD, 0x80FFFC, b"12345678", 0)]),
    }
    seeds.update(toolchain_elves())
    return seeds


# ---------------------------------------------------------------------------------------------
# Framing and dongle: header (mode, reply room, write length), write data, line bytes.

READ_PENDING, CALL_PENDING, ADDRESS_PENDING, WRITE_FIRST = 1, 2, 3, 4


def reply(rtype, sender, data, seed):
    block = [len(data) + 1, sender] + list(data)
    return [rtype] + block + [crc8_over(block, seed)]


def framing_dongle_seeds():
    read_request = [0x34 << 1, 0xC0, (0x34 << 1) | 1]
    read_partial = crc8_over(read_request)  # 0x61
    call_data = [0x41, 0x42]
    call_request = [0x34 << 1, 0xC1, len(call_data) + 1, 0] + call_data + [(0x34 << 1) | 1]
    call_partial = crc8_over(call_request)
    return {
        "packet-worked-example": bytes([0, 0, 0]) + b"hi\r\n" + bytes.fromhex("83030102037282"),
        "packet-bad-crc-then-text": bytes([0, 0, 0]) + bytes.fromhex("83030102037382") + b"ok",
        "packet-too-long": bytes([0, 0, 0]) + bytes([0x83, 41]) + bytes(range(41)) + b"\x82x",
        "packet-empty": bytes([0, 0, 0]) + bytes.fromhex("83000082"),
        "read-reply": bytes([READ_PENDING, 8, 0])
        + frame(reply(6, 0x10, [0x41, 0x42], read_partial)),
        "read-reply-crc-from-zero": bytes([READ_PENDING, 8, 0])
        + frame(reply(6, 0x10, [0x41, 0x42], 0)),
        "read-reply-too-big": bytes([READ_PENDING, 2, 0])
        + frame(reply(6, 0x10, [1, 2, 3, 4, 5], read_partial)),
        "read-reply-inconsistent": bytes([READ_PENDING, 8, 0])
        + frame([6, 5, 0x10, 1, 2, 3, 0]),
        "read-other-type": bytes([READ_PENDING, 8, 0]) + frame(reply(9, 0x10, [1], 0)),
        "call-reply": bytes([CALL_PENDING, 4, len(call_data)]) + bytes(call_data)
        + frame(reply(9, 0x10, [7, 8, 9], call_partial)),
        "address-reply": bytes([ADDRESS_PENDING, 0, 0]) + frame(reply(2, 0x10, [0x22], 0)),
        "write-34": bytes([WRITE_FIRST, 0, 34]) + bytes(range(34)) + b"x",
        "write-50": bytes([WRITE_FIRST, 0, 50]) + bytes(range(50)),
    }


# ---------------------------------------------------------------------------------------------
# Engines: the selector byte, then what the bootloader sends. The images mirror FuzzSupport.

def run(addr, count, seed):
    return addr, bytes((seed + i * 7) & 0xFF for i in range(count))


TWO_SEGMENT_IMAGE = [run(0x0000, 100, 1), run(0x0400, 40, 0x80)]
HIGH_IMAGE = [run(0x1F000, 300, 5)]


def pages(image, page_size):
    for addr, data in image:
        for offset in range(0, max(len(data), 1), page_size):
            page = data[offset:offset + page_size]
            yield addr + offset, page + b"\xff" * (page_size - len(page))


def stk500_download(image, signature, page_size, corrupt_verify=False):
    ok = bytes([0x14, 0x10])
    out = bytearray(b"text before reset\x00")
    out += ok + bytes([0x14, 0x02, 0x10, 0x14, 0x01, 0x10, 0x14, 0x12, 0x10])
    out += bytes([0x14]) + bytes(signature) + bytes([0x10])
    out += ok  # programming mode
    image_pages = list(pages(image, page_size))
    out += (ok + ok) * len(image_pages)  # load address, write page
    for index, (_, page) in enumerate(image_pages):
        if corrupt_verify and index == len(image_pages) - 1:
            page = bytes([page[0] ^ 1]) + page[1:]
        out += ok + bytes([0x14]) + page + bytes([0x10])
    out += ok + b"\x00"  # leave programming mode, restart
    return bytes(out)


def stk500_seeds():
    return {
        "download-atmega8": bytes([0]) + stk500_download(TWO_SEGMENT_IMAGE, [0x1E, 0x93, 0x07], 64),
        "download-atmega16-debug": bytes([0x18])
        + stk500_download(TWO_SEGMENT_IMAGE, [0x1E, 0x94, 0x03], 128),
        "download-atmega128-high": bytes([3])
        + stk500_download(HIGH_IMAGE, [0x1E, 0x97, 0x02], 256),
        "verify-fails": bytes([0]) + stk500_download(TWO_SEGMENT_IMAGE, [0x1E, 0x93, 0x07], 64, True),
        "unknown-signature": bytes([0]) + bytes.fromhex("00141014021014011014121014123456"
                                                         "10"),
        "empty-image": bytes([1]) + bytes.fromhex("00141014021014011014121014" "1e930710"),
        "no-file": bytes([4]) + bytes.fromhex("00141083030102037282"),
    }


def megaload_download(image, description, page_size, answers=None):
    out = bytearray(b"hello\r\n>") + description.encode() + b"!"
    count = len(list(pages(image, page_size)))
    out += (answers if answers is not None else b"!" * count)
    return bytes(out)


def megaload_seeds():
    return {
        "download-atmega16": bytes([0]) + megaload_download(TWO_SEGMENT_IMAGE, "BmcS", 128),
        "download-512-pages-debug": bytes([0x18])
        + megaload_download(TWO_SEGMENT_IMAGE, "DpfU", 512),
        "retries": bytes([0]) + megaload_download(TWO_SEGMENT_IMAGE, "BmcS", 128, b"@@@!@"),
        "repeated-prompt": bytes([0]) + b">>>AlaQ!" + b"!" * 6,
        "no-file": bytes([4]) + b">BmcS!",
        "too-big": bytes([3]) + b">AlaR!",
        "unaligned": bytes([2]) + b">BmcS!",
        "bad-answer": bytes([0]) + b">BmcS!x",
    }


if __name__ == "__main__":
    write_seeds("fuzz_record_parser", record_parser_seeds())
    write_seeds("fuzz_elf_reader", elf_reader_seeds())
    write_seeds("fuzz_framing_dongle", framing_dongle_seeds())
    write_seeds("fuzz_stk500", stk500_seeds())
    write_seeds("fuzz_megaload", megaload_seeds())
