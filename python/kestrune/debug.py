"""The library's texts: its transport lines, error lines, debugger texts (one per accepted
server packet and per positive silence test, written in the GBK code page, since one of its
texts is Chinese; here they arrive decoded) and start-up failures.

As a Python library should, the package sends them to ``logging`` rather than to standard
output: from the moment the library is loaded, every text goes to the logger of its channel
(``kestrune.transport``, ``kestrune.error``, ``kestrune.debugger``, ``kestrune.message_box``,
children of ``kestrune``, which has a NullHandler), and nothing to standard output or standard
error. ``set_log_sink(None)`` asks for the library's own defaults instead (transport lines on
standard output, the rest on standard error); ``set_log_sink(log_to_logging)`` comes back.
"""

from __future__ import annotations

import ctypes
import logging
import threading
from typing import Any, Callable, Dict, Optional, Tuple

from . import _library
from .errors import StateError
from .observe import CLogText, LogChannel, LogLevel, LogText

_logger = logging.getLogger("kestrune")
# Nothing is printed unless the program configures logging (no "last resort" handler).
_logger.addHandler(logging.NullHandler())

CHANNEL_LOGGERS: Dict[int, logging.Logger] = {
    LogChannel.TRANSPORT: logging.getLogger("kestrune.transport"),
    LogChannel.ERROR: logging.getLogger("kestrune.error"),
    LogChannel.DEBUGGER: logging.getLogger("kestrune.debugger"),
    LogChannel.MESSAGE_BOX: logging.getLogger("kestrune.message_box"),
}
LOGGING_LEVELS: Dict[int, int] = {
    LogLevel.DEBUG: logging.DEBUG,
    LogLevel.INFO: logging.INFO,
    LogLevel.WARNING: logging.WARNING,
    LogLevel.ERROR: logging.ERROR,
}

# The library keeps only the function pointers: the callback objects must stay referenced here.
_debug_callback: Optional[Any] = None
_debug_sink: Optional[Callable[[str], None]] = None
_log_callback: Optional[Any] = None
_keeping_defaults = False
_inside = threading.local()  # .sink: a sink of this thread is running


def decode_debug_text(raw: bytes) -> str:
    """A debugger text as the library wrote it (GBK), decoded; undecodable bytes become U+FFFD."""
    return raw.decode("gbk", "replace")


def _logger_and_level(channel: int, level: int) -> Tuple[logging.Logger, int]:
    return CHANNEL_LOGGERS.get(channel, _logger), LOGGING_LEVELS.get(level, logging.INFO)


def log_to_logging(text: LogText) -> None:
    """The package's sink, installed when the library is loaded: the text goes to the logger of
    its channel (kestrune.transport, kestrune.error, kestrune.debugger, kestrune.message_box;
    kestrune itself for a channel this package does not know) at the level the library gave it
    (transport lines of acknowledgements are DEBUG, timeouts and refused packets WARNING, error
    lines ERROR). The record's message is the decoded text; its attribute ``kestrune_text`` is
    the LogText (channel, level, raw bytes)."""
    logger, level = _logger_and_level(int(text.channel), int(text.level))
    logger.log(level, text.text, extra={"kestrune_text": text})


def set_debug_output(sink: Optional[Callable[[str], None]]) -> None:
    """Sends every debugger text of the library, decoded, to sink (None stops it), wherever the
    other texts go. Process-wide."""
    global _debug_callback, _debug_sink
    library = _library.load()
    if sink is None:
        library.c.kestrune_set_debug_output(_library.TextCallback(0), None)  # NULL: stop
        _debug_callback = _debug_sink = None
        return

    deliver = sink

    def forward(user: Any, text: Optional[bytes]) -> None:
        _deliver_debug_text(deliver, text or b"")

    # The library calls it while its defaults are kept; the package's sink calls it otherwise.
    callback = _library.TextCallback(forward)
    library.c.kestrune_set_debug_output(callback, None)
    _debug_callback, _debug_sink = callback, sink


def _deliver_debug_text(sink: Callable[[str], None], raw: bytes) -> None:
    try:
        sink(decode_debug_text(raw))
    except Exception:  # nothing may unwind into the library
        _logger.exception("the debug output sink failed")


def set_log_sink(sink: Optional[Callable[[LogText], None]], keep_defaults: bool = False) -> None:
    """Sends every text the library writes (transport lines, errors, debugger texts, start-up
    failures) to sink as a kestrune.LogText, in place of the logging the package does by default
    (log_to_logging). keep_defaults: the texts go to the library's own defaults as well
    (standard output and standard error). None: only to the library's defaults, which is how to
    ask for them; ``set_log_sink(kestrune.log_to_logging)`` restores the package's default.
    Process-wide; not to be called from inside the sink (StateError)."""
    if getattr(_inside, "sink", False):
        raise StateError("the log sink cannot be changed from inside the sink")
    _install(_library.load(), sink, keep_defaults)


def install_default(library: _library.Library) -> None:
    """Called once, as the library is loaded: its texts go to logging from the first one."""
    _install(library, log_to_logging, False)


def _install(library: _library.Library, sink: Optional[Callable[[LogText], None]], keep_defaults: bool) -> None:
    global _log_callback, _keeping_defaults
    if sink is None:
        library.c.kestrune_set_log_sink(_library.LogSink(0), None, 1)  # NULL: the defaults
        _log_callback, _keeping_defaults = None, True
        return
    callback = _library.LogSink(_forwarder(sink))
    library.c.kestrune_set_log_sink(callback, None, 1 if keep_defaults else 0)
    _log_callback, _keeping_defaults = callback, bool(keep_defaults)


def _forwarder(sink: Callable[[LogText], None]) -> Callable[[Any, Any], None]:
    to_logging = sink is log_to_logging

    def forward(user: Any, pointer: Any) -> None:
        try:
            record: CLogText = pointer.contents
            wanted = True
            if to_logging:
                # The usual case, a DEBUG line nobody logs, costs only this look.
                logger, level = _logger_and_level(record.channel, record.level)
                wanted = logger.isEnabledFor(level)
            debug_sink = _debug_sink
            # Without the library's defaults its own receiver of debugger texts gets nothing.
            if _keeping_defaults or record.channel != LogChannel.DEBUGGER:
                debug_sink = None
            if not wanted and debug_sink is None:
                return
            _inside.sink = True
            try:
                if wanted:
                    sink(LogText._from_c(record))
                if debug_sink is not None:
                    _deliver_debug_text(debug_sink, ctypes.string_at(record.text, record.length))
            finally:
                _inside.sink = False
        except Exception:  # nothing may unwind into the library
            _logger.exception("the log sink failed")

    return forward

