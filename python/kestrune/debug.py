"""The library's texts: its debugger output (one text per accepted server packet and per
positive silence test, written in the GBK code page, since one of its texts is Chinese; here it
arrives decoded), and every text it writes through the log sink."""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional

from . import _library
from .errors import StateError
from .observe import LogText

_logger = logging.getLogger("kestrune")
# The library keeps only the function pointer: the callback object must stay referenced here.
_installed: Optional[Any] = None
_installed_sink: Optional[Any] = None
_in_sink = False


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


def set_log_sink(sink: Optional[Callable[[LogText], None]], keep_defaults: bool = True) -> None:
    """Sends every text the library writes (transport lines, errors, debugger texts, start-up
    failures) to sink as a kestrune.LogText; None removes it. With keep_defaults the texts also
    still go where they went (standard output, standard error); without, only to the sink.
    Process-wide; not to be called from inside the sink. ``set_log_sink(lambda t:
    logging.getLogger("kestrune").info(t.text), keep_defaults=False)`` puts them in the log."""
    global _installed_sink
    if _in_sink:
        raise StateError("the log sink cannot be changed from inside the sink")
    library = _library.load()
    if sink is None:
        library.c.kestrune_set_log_sink(_library.LogSink(0), None, 1)  # NULL: the defaults
        _installed_sink = None
        return

    deliver = sink

    def forward(user: Any, record: Any) -> None:
        global _in_sink
        _in_sink = True
        try:
            deliver(LogText._from_c(record.contents))
        except Exception:  # nothing may unwind into the library
            _logger.exception("the log sink failed")
        finally:
            _in_sink = False

    callback = _library.LogSink(forward)
    library.c.kestrune_set_log_sink(callback, None, 1 if keep_defaults else 0)
    _installed_sink = callback
