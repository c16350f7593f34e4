#!/usr/bin/python3
"""A second reader of castvault's key signatures, written from the format in
docs/crash-safety.md alone: hashlib for SHA-256, the OpenSSL-based "cryptography"
package for Ed25519, and an MP4 reader of its own (finished files: one moov).

  check_signatures.py --key PUBLIC.key FILE...   prints "FILE: authentic" or
                                                 "FILE: <why not>"; exit 0 only
                                                 when every file is authentic
  check_signatures.py --kat                      prints the records of the
                                                 known-answer vectors
"""
import hashlib
import struct
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)
from cryptography.hazmat.primitives import serialization

UUID = bytes.fromhex("8aaa94a80b714a1da9a69482d450f4f0")
FIXED = 190


def sha(data):
    return hashlib.sha256(data).digest()


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise ValueError("box past the end")
        yield kind.decode("latin-1"), pos + header, pos + size
        pos += size


def child(data, start, end, kind):
    for k, s, e in boxes(data, start, end):
        if k == kind:
            return s, e
    raise ValueError("no " + kind)


def track_samples(data, trak):
    """(handler, [sample bytes]) of a track, in track order."""
    mdia = child(data, *trak, "mdia")
    hdlr = child(data, *mdia, "hdlr")
    handler = data[hdlr[0] + 8:hdlr[0] + 12].decode("latin-1")
    minf = child(data, *mdia, "minf")
    stbl = child(data, *minf, "stbl")
    stsz = child(data, *stbl, "stsz")
    fixed_size, count = struct.unpack(">II", data[stsz[0] + 4:stsz[0] + 12])
    sizes = [fixed_size] * count if fixed_size else list(
        struct.unpack(">%dI" % count, data[stsz[0] + 12:stsz[0] + 12 + 4 * count]))
    try:
        stco = child(data, *stbl, "stco")
        n = struct.unpack(">I", data[stco[0] + 4:stco[0] + 8])[0]
        offsets = list(struct.unpack(">%dI" % n, data[stco[0] + 8:stco[0] + 8 + 4 * n]))
    except ValueError:
        co64 = child(data, *stbl, "co64")
        n = struct.unpack(">I", data[co64[0] + 4:co64[0] + 8])[0]
        offsets = list(struct.unpack(">%dQ" % n, data[co64[0] + 8:co64[0] + 8 + 8 * n]))
    stsc = child(data, *stbl, "stsc")
    n = struct.unpack(">I", data[stsc[0] + 4:stsc[0] + 8])[0]
    runs = [struct.unpack(">III", data[stsc[0] + 8 + 12 * i:stsc[0] + 20 + 12 * i]) for i in range(n)]
    samples = []
    index = 0
    for chunk in range(len(offsets)):
        per_chunk = 0
        for first, per, _ in runs:
            if first - 1 <= chunk:
                per_chunk = per
        pos = offsets[chunk]
        for _ in range(per_chunk):
            if index >= count:
                break
            samples.append(data[pos:pos + sizes[index]])
            pos += sizes[index]
            index += 1
    return handler, samples


def unescape(payload):
    out = bytearray()
    zeros = 0
    for b in payload:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def sei_record(sample):
    pos = 0
    while pos + 4 <= len(sample):
        n = struct.unpack(">I", sample[pos:pos + 4])[0]
        unit = sample[pos + 4:pos + 4 + n]
        pos += 4 + n
        if not unit or unit[0] & 0x1F != 6:
            continue
        rbsp = unescape(unit[1:])
        i = 0
        while i < len(rbsp) and rbsp[i] != 0x80:
            kind = 0
            while rbsp[i] == 0xFF:
                kind += 255
                i += 1
            kind += rbsp[i]
            i += 1
            size = 0
            while rbsp[i] == 0xFF:
                size += 255
                i += 1
            size += rbsp[i]
            i += 1
            if kind == 5 and rbsp[i:i + 16] == UUID:
                return rbsp[i + 16:i + size]
            i += size
    return None


def parse(record):
    version, flags = record[0], record[1]
    stream = record[2:18]
    group, nv, na = struct.unpack(">III", record[18:30])
    if version != 1 or len(record) != FIXED + 4 * (nv + na) + 64:
        raise ValueError("not a version 1 record")
    return dict(flags=flags, stream=stream, group=group, nv=nv, na=na,
                digest=record[30:62], previous=record[62:126], fingerprint=record[126:158],
                key=record[158:190],
                tags=[record[FIXED + 4 * i:FIXED + 4 * i + 4] for i in range(nv + na)],
                signed=record[:-64], signature=record[-64:])


def check(path, key):
    data = open(path, "rb").read()
    top = list(boxes(data, 0, len(data)))
    video = audio = None
    for kind, s, e in top:
        if kind == "moov":
            for k, ts, te in boxes(data, s, e):
                if k == "trak":
                    handler, samples = track_samples(data, (ts, te))
                    if handler == "vide":
                        video = samples
                    elif handler == "soun":
                        audio = samples
    if video is None:
        return "no video track"
    audio = audio or []
    found = [(i, sei_record(s)) for i, s in enumerate(video)]
    found = [(i, r) for i, r in found if r is not None]
    closing = [data[s + 16:e] for kind, s, e in top if kind == "uuid" and data[s:s + 16] == UUID]
    found += [(len(video), r) for r in closing]
    if not closing:
        return "no closing signature"
    public = Ed25519PublicKey.from_public_bytes(key)
    start, audio_at, previous = 0, 0, bytes(64)
    for number, (end, raw) in enumerate(found):
        r = parse(raw)
        if r["key"] != key:
            return "signed by another key"
        try:
            public.verify(r["signature"], r["signed"])
        except InvalidSignature:
            return "group %d: signature does not hold" % number
        if r["group"] != number or r["previous"] != previous or r["fingerprint"] != sha(key):
            return "group %d: chain broken" % number
        v = [sha(s) for s in video[start:end]]
        a = [sha(s) for s in audio[audio_at:audio_at + r["na"]]]
        if len(v) != r["nv"] or len(a) != r["na"]:
            return "group %d: sample counts differ" % number
        if [d[:4] for d in v + a] != r["tags"] or sha(b"".join(v + a)) != r["digest"]:
            return "group %d: samples altered" % number
        if bool(r["flags"] & 1) != (number == len(found) - 1):
            return "group %d: closing flag misplaced" % number
        start, audio_at, previous = end, audio_at + r["na"], r["signature"]
    if audio_at != len(audio):
        return "audio frames not signed"
    return "authentic"


def record(private, stream, group, previous, video, audio, flags):
    key = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    digests = [sha(s) for s in video + audio]
    signed = (bytes([1, flags]) + stream + struct.pack(">III", group, len(video), len(audio)) +
              sha(b"".join(digests)) + previous + sha(key) + key + b"".join(d[:4] for d in digests))
    return signed + private.sign(signed)


def kat():
    private = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
    stream = bytes(range(16, 32))
    r0 = record(private, stream, 0, bytes(64), [b"abc", b"\x00\x00\x01"], [b"xyz"], 0)
    r1 = record(private, stream, 1, r0[-64:], [b"key"], [], 1)
    print(r0.hex())
    print(r1.hex())


def read_public(path):
    lines = open(path).read().split("\n")
    if lines[0] != "castvault-ed25519-public-key":
        raise ValueError("not a public key file")
    return bytes.fromhex(lines[1])


def main(argv):
    if argv[1:] == ["--kat"]:
        kat()
        return 0
    if len(argv) < 4 or argv[1] != "--key":
        print(__doc__)
        return 2
    key = read_public(argv[2])
    status = 0
    for path in argv[3:]:
        try:
            verdict = check(path, key)
        except (ValueError, IndexError, struct.error) as error:
            verdict = "unreadable: %s" % error
        print("%s: %s" % (path, verdict))
        if verdict != "authentic":
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
