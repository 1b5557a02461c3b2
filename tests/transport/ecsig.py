#!/usr/bin/env python3
"""Whether a certificate's ECDSA signature has r and s of the curve's full 32 bytes.

Wine's certificate check refuses a signature whose r or s is shorter (about one in 128), so the test
PKIs sign such a certificate again. Usage: ecsig.py CERT.pem (exit status 0 when full length).
"""
import subprocess
import sys


def der_items(data):
    """The (tag, content) items of a DER sequence's content."""
    items, i = [], 0
    while i < len(data):
        tag, n = data[i], data[i + 1]
        i += 2
        if n & 0x80:
            size = n & 0x7F
            n = int.from_bytes(data[i:i + size], "big")
            i += size
        items.append((tag, data[i:i + n]))
        i += n
    return items


def full_length_signature(pem):
    der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], check=True, capture_output=True).stdout
    _, body = der_items(der)[0]
    _, bits = der_items(body)[2]
    _, pair = der_items(bits[1:])[0]
    return all(len(v.lstrip(b"\0")) == 32 for _, v in der_items(pair))


if __name__ == "__main__":
    sys.exit(0 if full_length_signature(sys.argv[1]) else 1)
