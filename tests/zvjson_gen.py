#!/usr/bin/env python3
"""Random JSON object documents for the JSON reader's differential test.

Usage: zvjson_gen.py SEED COUNT

For each document prints two lines:
  D <the document's bytes in hex>
  E <the tree Python's json module reads from it, in the test's dump form>

The documents are written by a writer of our own that picks, character by
character, between raw bytes, short escapes and \\u escapes (upper or lower
case hex, surrogate pairs for characters beyond the BMP), with random
whitespace between tokens; Python's json module then reads each document
back, so the expected tree is Python's reading, not the writer's intent.

Dump form: a map is {k:v,...} in key order (a key stored twice keeps its
last value and moves to the end), a list is [v,...], a text is "..." with
bytes outside 0x20..0x7e and the characters '"' and '\\' written as \\xHH.
"""
import json
import random
import sys


def text_dump(s):
    out = []
    for b in s.encode("utf-8", "surrogatepass"):
        if 0x20 <= b <= 0x7E and b not in (0x22, 0x5C):
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return '"' + "".join(out) + '"'


def tree_dump(v):
    if isinstance(v, dict):
        return "{" + ",".join(text_dump(k) + ":" + tree_dump(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(tree_dump(x) for x in v) + "]"
    if v is True:
        return text_dump("true")
    if v is False:
        return text_dump("false")
    if v is None:
        return text_dump("null")
    return text_dump(v)


def pairs_last_wins(pairs):
    # The reader's maps move a replaced key to the end of the order.
    d = {}
    for k, v in pairs:
        d.pop(k, None)
        d[k] = v
    return d


ALPHABET = (
    [chr(c) for c in range(0x20, 0x7F)] * 4
    + ["\t", "\n", "\r", "\b", "\f", "\x01", "\x1f", '"', "\\", "/", "'"] * 3
    + ["\u00e9", "\u00ff", "\u0100", "\u07ff", "\u0800", "\u20ac", "\uffff", "\ufeff"]
    + ["\U0001f600", "\U00010000", "\U0010ffff"]
)

SHORT = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def u_escape(rnd, cp):
    fmt = "\\u%04x" if rnd.random() < 0.5 else "\\u%04X"
    if cp >= 0x10000:
        cp -= 0x10000
        return fmt % (0xD800 + (cp >> 10)) + fmt % (0xDC00 + (cp & 0x3FF))
    return fmt % cp


def write_char(rnd, ch, quote):
    cp = ord(ch)
    r = rnd.random()
    if ch == quote or ch == "\\":
        return SHORT.get(ch) if r < 0.7 else u_escape(rnd, cp)
    if cp < 0x20:
        # A raw control character is not JSON, and the reader refuses it.
        return SHORT[ch] if ch in SHORT and r < 0.6 else u_escape(rnd, cp)
    if ch in SHORT and r < 0.4:
        return SHORT[ch]
    if r < 0.15:
        return u_escape(rnd, cp)
    return ch


def write_string(rnd, s):
    return '"' + "".join(write_char(rnd, ch, '"') for ch in s) + '"'


def rand_text(rnd, maxlen):
    return "".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(0, maxlen)))


def rand_number(rnd):
    sign = "-" if rnd.random() < 0.4 else ""
    intpart = "0" if rnd.random() < 0.2 else str(rnd.randint(1, 10 ** rnd.randint(1, 12)))
    frac = "." + str(rnd.randint(0, 999999)).zfill(rnd.randint(1, 6)) if rnd.random() < 0.5 else ""
    exp = ""
    if rnd.random() < 0.3:
        exp = rnd.choice("eE") + rnd.choice(["", "+", "-"]) + str(rnd.randint(0, 300))
    return sign + intpart + frac + exp


def ws(rnd):
    if rnd.random() < 0.6:
        return ""
    return "".join(rnd.choice(" \t\r\n") for _ in range(rnd.randint(1, 3)))


def write_value(rnd, depth):
    r = rnd.random()
    if depth < 8 and r < 0.15:
        return write_object(rnd, depth + 1, allow_empty=True)
    if depth < 8 and r < 0.3:
        n = rnd.randint(0, 5)
        items = [ws(rnd) + write_value(rnd, depth + 1) + ws(rnd) for _ in range(n)]
        return "[" + (",".join(items) if items else ws(rnd)) + "]"
    if r < 0.55:
        return rand_number(rnd)
    if r < 0.62:
        return rnd.choice(["true", "false", "null"])
    return write_string(rnd, rand_text(rnd, 20))


def write_object(rnd, depth, allow_empty):
    n = rnd.randint(0 if allow_empty else 1, 6)
    keys = [rand_text(rnd, 8) for _ in range(n)]
    if n > 1 and rnd.random() < 0.2:
        keys[-1] = keys[0]  # a key stored twice
    members = [ws(rnd) + write_string(rnd, k) + ws(rnd) + ":" + ws(rnd) + write_value(rnd, depth) + ws(rnd)
               for k in keys]
    return "{" + (",".join(members) if members else ws(rnd)) + "}"


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rnd = random.Random(seed)
    for _ in range(count):
        doc = ws(rnd) + write_object(rnd, 0, allow_empty=False) + ws(rnd)
        tree = json.loads(doc, object_pairs_hook=pairs_last_wins,
                          parse_int=str, parse_float=str, parse_constant=str)
        print("D " + doc.encode("utf-8").hex())
        print("E " + tree_dump(tree))


if __name__ == "__main__":
    main()
