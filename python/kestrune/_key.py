"""The login key: taken as 8 bytes or 16 hex digits into a buffer of the package's own, which
is wiped once the library has read it. No message here ever shows the key."""

from __future__ import annotations

from typing import Union

from .errors import BadKeyError

KEY_LENGTH = 8

KeyLike = Union[bytes, bytearray, memoryview, str]

# Digit by digit through a table, so that parsing makes no new string or bytes object from the
# key's text (one-character strings and small integers are shared objects in CPython).
_HEX_DIGITS = {digit: value for value, digit in enumerate("0123456789abcdef")}
_HEX_DIGITS.update({digit.upper(): value for digit, value in _HEX_DIGITS.items()})


def wipe(buffer: bytearray) -> None:
    for index in range(len(buffer)):
        buffer[index] = 0


def parse_key(key: KeyLike) -> bytearray:
    """A new 8-byte buffer holding the key. Raises BadKeyError (without the key) or TypeError."""
    if isinstance(key, str):
        if len(key) != 2 * KEY_LENGTH:
            raise BadKeyError(
                f"a key given as text must be {2 * KEY_LENGTH} hex digits, not {len(key)} characters"
            )
        parsed = bytearray(KEY_LENGTH)
        for index in range(KEY_LENGTH):
            high = _HEX_DIGITS.get(key[2 * index])
            low = _HEX_DIGITS.get(key[2 * index + 1])
            if high is None or low is None:
                wipe(parsed)
                raise BadKeyError("a key given as text must be hex digits only (0-9, a-f)")
            parsed[index] = high * 16 + low
        return parsed
    if isinstance(key, (bytes, bytearray, memoryview)):
        view = memoryview(key)
        if view.nbytes != KEY_LENGTH:
            raise BadKeyError(
                f"the key must be {KEY_LENGTH} bytes (or {2 * KEY_LENGTH} hex digits as a str), "
                f"not {view.nbytes} bytes"
            )
        return bytearray(view.cast("B"))
    raise TypeError(f"the key must be bytes or a str of hex digits, not {type(key).__name__}")
