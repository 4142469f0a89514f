#!/usr/bin/python3
"""An independent reader and writer of sealed containers, for the tests.

Written from the file format alone (standard library and python3-cryptography),
so that a container one side writes is checked by the other.

  sealed_reference.py write KEYHEX PAYLOAD_FILE CONTAINER   seal a payload
  sealed_reference.py read KEYHEX CONTAINER PAYLOAD_FILE    open and decrypt one
Exit status 0 on success, 1 when the container is refused.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHUNK = 262144
DATA = 4096
LABELS = {
    "cipher": b"kelvo prefix store cipher v1",
    "tag": b"kelvo prefix store tags v1",
    "name": b"kelvo prefix store names v1",
}
HEADER_LABEL = b"KLPX header 1\0"
CHUNK_LABEL = b"KLPX chunk\0"


def subkeys(key):
    return {k: hmac.new(key, v + b"\x01", hashlib.sha256).digest() for k, v in LABELS.items()}


def keystream_xor(cipher_key, nonce, data):
    # One counter-mode pass over the whole payload from the nonce.
    enc = Cipher(algorithms.AES(cipher_key), modes.CTR(nonce)).encryptor()
    return enc.update(data) + enc.finalize()


def chunk_tag(tag_key, nonce, index, ciphertext):
    msg = CHUNK_LABEL + nonce + struct.pack("<QQ", index, len(ciphertext)) + ciphertext
    return hmac.new(tag_key, msg, hashlib.sha256).digest()[:16]


def write(key, payload, path):
    keys = subkeys(key)
    nonce = os.urandom(16)
    ct = keystream_xor(keys["cipher"], nonce, payload)
    head = b"KLPX" + struct.pack("<I", 1) + nonce + struct.pack("<QII", len(payload), CHUNK, 0)
    head += hmac.new(keys["tag"], HEADER_LABEL + head, hashlib.sha256).digest()
    tags = b"".join(chunk_tag(keys["tag"], nonce, i, ct[o:o + CHUNK])
                    for i, o in enumerate(range(0, len(ct), CHUNK)))
    with open(path, "wb") as f:
        f.write(head + bytes(DATA - len(head)) + ct + tags)


def read(key, path):
    keys = subkeys(key)
    blob = open(path, "rb").read()
    if len(blob) < 72 or blob[:4] != b"KLPX":
        return None
    version, = struct.unpack_from("<I", blob, 4)
    nonce = blob[8:24]
    size, chunk, _ = struct.unpack_from("<QII", blob, 24)
    want = hmac.new(keys["tag"], HEADER_LABEL + blob[:40], hashlib.sha256).digest()
    count = (size + CHUNK - 1) // CHUNK
    if (version != 1 or chunk != CHUNK or not 1 <= size <= 1 << 50
            or not hmac.compare_digest(want, blob[40:72])
            or len(blob) != DATA + size + 16 * count):
        return None
    ct = blob[DATA:DATA + size]
    tags = blob[DATA + size:]
    for i in range(count):
        if not hmac.compare_digest(chunk_tag(keys["tag"], nonce, i, ct[i * CHUNK:(i + 1) * CHUNK]),
                                   tags[16 * i:16 * i + 16]):
            return None
    return keystream_xor(keys["cipher"], nonce, ct)


def main():
    mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    if mode == "write":
        write(key, open(sys.argv[3], "rb").read(), sys.argv[4])
        return 0
    payload = read(key, sys.argv[3])
    if payload is None:
        return 1
    open(sys.argv[4], "wb").write(payload)
    return 0


if __name__ == "__main__":
    sys.exit(main())
