"""The library's debugger output: one text per accepted server packet and per positive silence
test. The library writes it in the GBK code page (one of its texts is Chinese); here it arrives
decoded."""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional

from . import _library

_logger = logging.getLogger("kestrune")
# The library keeps only the function pointer: the callback object must stay referenced here.
_installed: Optional[Any] = None


def decode_debug_text(raw: bytes) -> str:
    """A debugger text as the library wrote it (GBK), decoded; undecodable bytes become U+FFFD."""
    return raw.decode("gbk", "replace")


def set_debug_output(sink: Optional[Callable[[str], None]]) -> None:
    """Sends every debugger text of the library, decoded, to sink (None stops it). Process-wide.
    ``set_debug_output(logging.getLogger("kestrune").debug)`` puts them in the log."""
    global _installed
    library = _library.load()
    if sink is None:
        library.c.kestrune_set_debug_output(_library.TextCallback(0), None)  # NULL: stop
        _installed = None
        return

    deliver = sink

    def forward(user: Any, text: Optional[bytes]) -> None:
        try:
            deliver(decode_debug_text(text or b""))
        except Exception:  # nothing may unwind into the library
            _logger.exception("the debug output sink failed")

    callback = _library.TextCallback(forward)
    library.c.kestrune_set_debug_output(callback, None)
    _installed = callback
