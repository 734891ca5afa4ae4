"""Binary tagged message codec used by the "/pktm/" RPC paths.

A message is a run of (key, payload) values with no header; the key is a
varint of field id * 8 + type.  RPC bodies carry a "map message": field 0
is the text "map", then key/value pairs at odd/even ids.  Nested maps and
lists ("iter" messages) travel as type-5 values.
"""

import struct

UINT, SINT, FIX, DOUBLE, STR, MSG = 0, 1, 2, 3, 4, 5

# Levels of nesting (the outermost message is level 0) read at most, as
# the client goes no deeper; one more is refused.
MAX_DEPTH = 20


class Truncated(Exception):
    pass


def enc_varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def dec_varint(buf, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(buf):
            raise Truncated()
        byte = buf[pos]
        pos += 1
        if shift < 64:
            result |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return result & ((1 << 64) - 1), pos


def zigzag(value):
    return ((value << 1) ^ (value >> 63)) & ((1 << 64) - 1)


def unzigzag(u):
    value = (u >> 1) ^ -(u & 1)
    return value


def encode_fields(fields):
    """fields: list of (id, type, value); value is int, bytes or list of fields."""
    out = bytearray()
    for fid, ftype, value in fields:
        out += enc_varint(((fid << 3) | ftype) & 0xFFFFFFFF)
        if ftype == UINT:
            out += enc_varint(value)
        elif ftype == SINT:
            out += enc_varint(zigzag(value))
        elif ftype in (FIX, DOUBLE):
            out += struct.pack("<Q", value & ((1 << 64) - 1))
        elif ftype == STR:
            out += enc_varint(len(value)) + value
        elif ftype == MSG:
            inner = encode_fields(value)
            out += enc_varint(len(inner)) + inner
        else:
            raise ValueError("bad field type %r" % ftype)
    return bytes(out)


def decode_fields(buf, depth=0):
    """Reads values until the input ends or a value is cut short.

    Returns a list of (id, type, value); nested messages are decoded lists.
    Like the peers' reader, bad input stops the reading instead of failing;
    only nesting of more than MAX_DEPTH levels raises BadMessage.  Nested messages
    are read through views of buf, never copies.
    """
    if depth >= MAX_DEPTH:
        raise BadMessage("nested more than %d levels deep" % MAX_DEPTH)
    buf = memoryview(buf)
    fields = []
    pos = 0
    while pos < len(buf):
        start = pos
        try:
            key, pos = dec_varint(buf, pos)
        except Truncated:
            break
        fid, ftype = key >> 3, key & 7
        if ftype > 5:
            continue
        try:
            if ftype in (FIX, DOUBLE):
                if pos + 8 > len(buf):
                    break
                value = struct.unpack_from("<Q", buf, pos)[0]
                pos += 8
            else:
                value, pos = dec_varint(buf, pos)
                if ftype == SINT:
                    value = unzigzag(value)
                elif ftype in (STR, MSG):
                    if value > len(buf) - start or pos + value > len(buf):
                        break
                    raw = buf[pos:pos + value]
                    pos += value
                    if ftype == STR:
                        value = bytes(raw)
                    else:
                        value = decode_fields(raw, depth + 1)
                        if not value:
                            continue
        except Truncated:
            break
        fields.append((fid, ftype, value))
    return fields


class BadMessage(Exception):
    pass


def _firsts(fields):
    """The first field of each id, so a message is read in one pass."""
    out = {}
    for f in fields:
        out.setdefault(f[0], f)
    return out


def fields_to_pairs(fields):
    """Reads a map message into an ordered list of (key, value).

    Values are str, nested lists of pairs (maps) or python lists (iter).
    Raises BadMessage where the peers' reader refuses the message.
    """
    first = _firsts(fields)
    head = first.get(0)
    if head is None or head[1] != STR or head[2] != b"map":
        raise BadMessage("field 0 is not the text map")
    pairs = []
    k = 1
    while True:
        key = first.get(k)
        if key is None:
            break
        if key[1] != STR or not key[2]:
            raise BadMessage("no key at field %d" % k)
        val = first.get(k + 1)
        name = key[2].decode("utf-8", "replace")
        if val is None or val[1] not in (STR, MSG):
            raise BadMessage("no entry for field %d key %s" % (k + 1, name))
        if val[1] == STR:
            pairs.append((name, val[2].decode("utf-8", "replace")))
        else:
            obj = _obj_from_fields(val[2])
            if obj is not None:
                pairs.append((name, obj))
        k += 2
    return pairs


def _obj_from_fields(fields):
    first = _firsts(fields)
    head = first.get(0)
    if head is None or head[1] != STR:
        return None
    if head[2] == b"map":
        return fields_to_pairs(fields)
    if head[2] == b"iter":
        items = []
        i = 1
        while first.get(i) is not None:
            f = first[i]
            if f[1] == MSG:
                obj = _obj_from_fields(f[2])
                if obj is not None:
                    items.append(obj)
            i += 1
        return items
    return None


def map_to_fields(pairs):
    """pairs: list of (key, value) or dict; value str, dict/pair list, or XList/list."""
    from .xmlrpc import XList
    if isinstance(pairs, dict):
        pairs = list(pairs.items())
    fields = [(0, STR, b"map")]
    fid = 1
    for key, value in pairs:
        fields.append((fid, STR, key.encode("utf-8")))
        if isinstance(value, str):
            fields.append((fid + 1, STR, value.encode("utf-8")))
        elif isinstance(value, XList):
            fields.append((fid + 1, MSG, list_to_fields(value.items)))
        elif isinstance(value, (dict, list)) and _looks_like_map(value):
            fields.append((fid + 1, MSG, map_to_fields(value)))
        else:
            fields.append((fid + 1, MSG, list_to_fields(value)))
        fid += 2
    return fields


def _looks_like_map(value):
    if isinstance(value, dict):
        return True
    return all(isinstance(p, tuple) and len(p) == 2 for p in value)


def list_to_fields(items):
    fields = [(0, STR, b"iter")]
    for i, item in enumerate(items, 1):
        fields.append((i, MSG, map_to_fields(item)))
    return fields


def encode_map(pairs):
    return encode_fields(map_to_fields(pairs))


def decode_map(buf):
    return fields_to_pairs(decode_fields(buf))
