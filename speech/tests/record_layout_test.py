#!/usr/bin/env python3
"""Reads the images the shared library's _init functions write and checks every record's size, defaults
and zeroed bytes at the fixed offsets bindings rely on. Usage: record_layout_test.py path/to/libmurmex.so"""
import ctypes
import struct
import sys

FILL = 0xAB
SLACK = 16  # bytes past the record that an initialiser must leave alone

# record: (full size, {offset: (struct format, default)}) -- every byte not listed must be zero.
RECORDS = {
    "run_params": (104, {0: ("<Q", 104), 12: ("<i", 1), 64: ("<i", -1)}),
    "session_params": (24, {0: ("<Q", 24)}),
    "stream_params": (24, {0: ("<Q", 24)}),
    "capabilities": (56, {0: ("<Q", 56)}),
    "stream_update": (48, {0: ("<Q", 48)}),
    "stream_text": (64, {0: ("<Q", 64)}),
    "segment": (56, {0: ("<Q", 56)}),
    "word": (48, {0: ("<Q", 48)}),
    "token": (48, {0: ("<Q", 48)}),
    "speaker_segment": (32, {0: ("<Q", 32)}),
    "timings": (24, {0: ("<Q", 24)}),
    "model_load_params": (24, {0: ("<Q", 24)}),
    "backend_init_params": (24, {0: ("<Q", 24), 16: ("<I", 0xFFFFFFFF)}),
    "device_info": (64, {0: ("<Q", 64)}),
}


def image_of(lib, name, size):
    buffer = (ctypes.c_ubyte * (size + SLACK))(*([FILL] * (size + SLACK)))
    init = getattr(lib, "murmex_%s_init" % name)
    init.restype = ctypes.c_void_p
    init.argtypes = [ctypes.c_void_p]
    returned = init(ctypes.addressof(buffer))
    assert returned == ctypes.addressof(buffer), "%s_init returns its argument" % name
    assert init(None) is None, "%s_init(NULL) does nothing" % name
    return bytes(buffer)


def check_record(lib, name, size, fields):
    image = image_of(lib, name, size)
    covered = set()
    for offset, (fmt, expected) in fields.items():
        width = struct.calcsize(fmt)
        (value,) = struct.unpack_from(fmt, image, offset)
        assert value == expected, "%s: offset %d holds %r, expected %r" % (name, offset, value, expected)
        covered.update(range(offset, offset + width))
    for offset in range(size):
        if offset not in covered:
            assert image[offset] == 0, "%s: byte %d is %#x, expected 0" % (name, offset, image[offset])
    assert all(b == FILL for b in image[size:]), "%s: bytes past %d were written" % (name, size)


def check_texts_and_tags(lib):
    status_string = lib.murmex_status_string
    status_string.restype = ctypes.c_char_p
    status_string.argtypes = [ctypes.c_uint]
    assert status_string(21) == b"input audio too short"
    assert status_string(22) == b"unknown status"
    assert status_string(0xFFFFFFFF) == b"unknown status"
    ext_check = lib.murmex_ext_check
    ext_check.restype = ctypes.c_int
    ext_check.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint64]
    ext = ctypes.create_string_buffer(struct.pack("<Q4sI", 16, b"PKST", 0))
    assert ext_check(ext, 0x54534B50, 16) == 0, "the tag is four characters in memory order"
    assert ext_check(ext, 0x54534B50, 24) == 14


def main():
    lib = ctypes.CDLL(sys.argv[1])
    version = lib.murmex_version
    version.restype = ctypes.c_char_p
    assert version() == b"0.4.0"
    for name, (size, fields) in RECORDS.items():
        check_record(lib, name, size, fields)
    check_texts_and_tags(lib)
    print("record layouts: %d records checked" % len(RECORDS))


if __name__ == "__main__":
    main()
