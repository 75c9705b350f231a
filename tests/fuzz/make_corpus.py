#!/usr/bin/env python3
"""Writes the seed inputs of mirdane_fuzz into corpus/, in the byte layout fuzz_calls.cpp reads.

Each seed starts the fuzzer near one kind of session: a board used end to end, all ten boards,
a hostile device list, a board unplugged and back, injected faults, junk arguments.
"""
import pathlib

NONE = 10  # "readable" in the unreadable byte
ID_UNREADABLE, PATH_UNREADABLE = 1, 2
# Platform functions a FAIL_KIND step names, by index; NO_MEMORY set makes the call run out of memory.
KIND = {"beginListing": 0, "interfaceAt": 1, "readHardwareId": 2, "readDevicePath": 3,
        "openChannel": 4, "writeReport": 5, "readReport": 6}
NO_MEMORY = 0x80
NO_BOARD, NINE, FIVE = 0, 1, 2
OPEN, CLOSE, WRITE_ONE, WRITE_ALL, READ, DETACH = 0, 2, 3, 4, 5, 6
UNPLUG, REPLUG, BEHAVE, FAIL_CALL, FAIL_KIND, STATES, OPEN_FAULT = 7, 8, 9, 10, 11, 12, 13


def ids_board(slot):
    return [0, slot, slot]


def ids_fragment(slot, cases=0, before=(), after=(), pad=None, second=None, bare=False):
    """The slot's fragment inside other text; pad makes it longer than 255 units."""
    mode = 1 | (0x40 if pad is not None else 0) | (0x10 if second is not None else 0)
    mode |= 0x20 if bare else 0
    out = [mode, slot, len(before)] + list(before) + [cases, len(after)] + list(after)
    out += [pad] if pad is not None else []
    out += [second] if second is not None else []
    return out


def ids_raw(units):
    return [2, len(units)] + list(units)


def path_demo(slot):
    return [0, slot, slot]


def path_shared(k):
    return [1 + 4 * k]


def path_long(extra):
    return [2, extra]


def path_raw(units):
    return [3, len(units)] + list(units)


def behaviour(flags=0, echo=0, status=0, count=None, report_id=None):
    out = [flags] + ([echo] if flags & 0x40 else []) + ([status] if flags & 0x80 else [])
    g = (1 | count << 1 if count is not None else 0) | (2 if report_id is not None else 0)
    return out + [g] + ([report_id] if report_id is not None else [])


def interface(ids, path, unreadable=NONE, board=FIVE, how=None):
    out = ids + path + [unreadable, board]
    return out + (how if how is not None else behaviour()) if board != NO_BOARD else out


def board_interface(slot, how=None):
    return interface(ids_board(slot), path_demo(slot), board=FIVE if slot < 5 else NINE, how=how)


def addr(slot):
    """Series and board bytes of an exported call on slot n (n = series * 5 + board - 1)."""
    return [slot // 5, slot % 5]


def open_(slot, pick=0):
    return [OPEN, pick] + addr(slot) + [0]


def close(slot, pick=0, handle=0):
    return [CLOSE, pick] + addr(slot) + [handle]


def write_one(slot, output, state, pick=0, handle=0):
    return [WRITE_ONE, pick] + addr(slot) + [handle, output + 1, state]


def write_all(slot, values, pick=0, handle=0):
    return [WRITE_ALL, pick] + addr(slot) + [handle, 1] + (values + [0] * 16)[:16]


def read(slot, length, pick=0, handle=0):
    return [READ, pick] + addr(slot) + [handle, 1, length - 1]


def session(interfaces, ops):
    return bytes([len(interfaces)] + [b for i in interfaces for b in i] + ops)


seeds = {
    "one_board": session(
        [board_interface(0)],
        open_(0) + write_one(0, 3, 1) + write_all(0, [0, 7, 0, 255, 1]) + read(0, 5) + close(0)),
    "all_ten_boards": session(
        [board_interface(n) for n in range(10)],
        [b for n in range(10) for b in open_(n, n) + write_one(n, 1 + n % 5, 1, n) + read(n, 3, n)]
        + [DETACH]),
    "hostile_list": session(
        [
            interface(ids_fragment(0, pad=90), path_shared(0)),  # identifier over 255 units
            interface(ids_raw(range(20)), path_raw([3, 7, 0, 9])),  # odd units, NUL in path
            interface(ids_board(0), path_long(120)),  # path over 255 units
            interface(ids_board(0), path_shared(1), unreadable=ID_UNREADABLE),
            interface(ids_board(0), path_shared(2), unreadable=PATH_UNREADABLE),
            interface(ids_fragment(0, second=1), path_raw([5]), how=behaviour(0x40, echo=1)),
            interface(ids_fragment(0, cases=0xFF, before=[3, 4], after=[5]), path_raw([6]),
                      how=behaviour(0x04)),  # lower case; never answers
            interface(ids_board(0), path_raw([7]), how=behaviour(0x0B)),  # writes and reads fail
            interface(ids_board(0), path_raw([8]), board=NINE),  # the other series' count
            interface(ids_fragment(0, bare=True), path_raw([9]), how=behaviour(0x80, status=1)),
            interface(ids_raw([]), path_raw([]), how=behaviour(0x30, report_id=7)),
            board_interface(0),
        ],
        open_(0) + open_(0) + write_one(0, 1, 1) + read(0, 5) + close(0) + open_(0)),
    "hot_plug": session(
        [board_interface(5), board_interface(6)],
        open_(5) + open_(6, 1) + [UNPLUG, 0] + write_one(5, 9, 1) + read(5, 9) + open_(5)
        + [REPLUG, 0] + open_(5) + write_all(5, [1] * 9) + [BEHAVE, 1, 0x30, 0]
        + write_one(6, 2, 0, 1) + write_one(6, 2, 1, 1) + read(6, 9, 1)),
    "faults": session(
        [board_interface(2), board_interface(7)],
        [FAIL_CALL, 0, 6] + open_(2) + [FAIL_KIND, 0, KIND["readReport"], 0] + open_(7, 1)
        + write_one(7, 1, 1, 1)
        + [OPEN_FAULT, 0, 0, 1] + open_(2) + [OPEN_FAULT, 0, 0, 2] + open_(2)
        + [FAIL_KIND, 0, KIND["readDevicePath"] | NO_MEMORY, 0] + open_(2)
        + [FAIL_KIND, 0, KIND["writeReport"], 0] + read(7, 9, 1) + [STATES, 1, 9] + [1] * 9
        + read(7, 9, 1)),
    "junk_arguments": session(
        [board_interface(4)],
        open_(4)
        + [CLOSE, 0, 0xF0, 0x85, 1, 2, 3, 4, 0, 0]  # series from four junk bytes
        + [WRITE_ONE, 0, 0, 4, 7, 0x11, 0x22, 0x33, 0x44, 0xF5, 0x80, 0, 0, 0, 1, 9]
        + [WRITE_ALL, 0, 0, 4, 0, 0x80] + [3] * 16  # NULL values
        + [WRITE_ALL, 0, 0, 4, 0, 0, 9] + [3] * 16  # count 9 on series 0
        + [READ, 0, 0, 4, 0, 0, 0xE5, 0x00]  # length INT32_MIN
        + [READ, 0, 0, 4, 0, 0x80, 1]  # NULL buffer
        + close(4, handle=5) + close(4, handle=7) + [9, 9, 9, 9] + close(4) + close(4)),
}

corpus = pathlib.Path(__file__).resolve().parent / "corpus"
corpus.mkdir(exist_ok=True)
for name, data in seeds.items():
    (corpus / name).write_bytes(data)
    print(f"{name}: {len(data)} bytes")
