#!/usr/bin/env python3
"""Reads the images the shared library's _init functions write and checks every record's size, defaults
and zeroed bytes at the fixed offsets bindings rely on. Usage: record_layout_test.py path/to/libmurmex.so"""
import ctypes
import struct
import sys

FILL = 0xAB
SLACK = 16  # bytes past the record that an initialiser must leave alone


def f32(x):
    """x as the nearest 32-bit float reads back."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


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
    "moonshine_streaming_stream_ext": (24, {0: ("<Q", 24), 8: ("<I", 0x5453534D), 16: ("<i", -1)}),
    "parakeet_stream_ext": (24, {0: ("<Q", 24), 8: ("<I", 0x54534B50), 16: ("<i", -1)}),
    "parakeet_buffered_stream_ext": (32, {0: ("<Q", 32), 8: ("<I", 0x53424B50), 16: ("<i", -1), 20: ("<i", -1),
                                          24: ("<i", -1)}),
    "voxtral_realtime_stream_ext": (24, {0: ("<Q", 24), 8: ("<I", 0x54535256), 12: ("<I", 0), 16: ("<i", -1),
                                     20: ("<i", -1)}),
    "whisper_run_ext": (80, {0: ("<Q", 80), 8: ("<I", 0x4E524857), 48: ("<i", 223), 56: ("<f", f32(0.2)),
                             60: ("<f", f32(2.4)), 64: ("<f", -1.0), 68: ("<f", f32(0.6)), 76: ("<f", 1.0)}),
    "whisper_chunk_trace": (48, {0: ("<Q", 48)}),
    "langid_session_params": (16, {0: ("<Q", 16)}),
    "langid_params": (24, {0: ("<Q", 24)}),
    "langid_result": (16, {0: ("<Q", 16)}),
    "langid_candidate": (40, {0: ("<Q", 40)}),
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


def check_records_the_library_reads_and_writes(lib):
    """Hands the library raw bytes laid out at the fixed offsets, before anything else touches the
    device registry: the allowed mask at offset 16 of the back-end record, then the device record."""
    init_ex = lib.murmex_init_backends_ex
    init_ex.restype = ctypes.c_int
    init_ex.argtypes = [ctypes.c_void_p]
    params = ctypes.create_string_buffer(struct.pack("<QQI4x", 24, 0, 0x2), 24)
    assert init_ex(params) == 0
    allowed = lib.murmex_allowed_backends
    allowed.restype = ctypes.c_uint32
    assert allowed() == 0x3, "mask read from offset 16, CPU always allowed"
    short = ctypes.create_string_buffer(struct.pack("<QQI4x", 19, 0, 0x2), 24)
    assert init_ex(short) == 14

    device_get = lib.murmex_device_get
    device_get.restype = ctypes.c_void_p
    device_get.argtypes = [ctypes.c_int]
    get_info = lib.murmex_device_get_info
    get_info.restype = ctypes.c_int
    get_info.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    info = ctypes.create_string_buffer(b"\xab" * 72, 72)
    struct.pack_into("<Q", info, 0, 64)
    assert get_info(device_get(0), info) == 0
    raw = bytes(info)
    (size, name, description, backend, device_id, total, free, device_type) = struct.unpack_from("<QQQQQQQi", raw, 0)
    assert size == 64
    assert ctypes.string_at(name) == b"CPU"
    assert ctypes.string_at(backend) == b"cpu"
    assert description != 0
    assert total > 0 and free <= total
    assert device_type == 0
    assert raw[60:64] == b"\0" * 4, "reserved bytes written as zero"
    assert raw[64:] == b"\xab" * 8, "nothing past the library's size"


def main():
    lib = ctypes.CDLL(sys.argv[1])
    version = lib.murmex_version
    version.restype = ctypes.c_char_p
    assert version() == b"0.4.0"
    for name, (size, fields) in RECORDS.items():
        check_record(lib, name, size, fields)
    check_texts_and_tags(lib)
    check_records_the_library_reads_and_writes(lib)
    print("record layouts: %d records checked" % len(RECORDS))


if __name__ == "__main__":
    main()
