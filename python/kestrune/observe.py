"""What the library reports beyond the server's packets: the connection's statistics and the
module's events, as typed, frozen objects, and the C structs they are read from."""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass
from typing import Any, Optional, Tuple, Type, TypeVar, Union

# The counters of kestrune_counters, in the struct's order.
COUNTER_NAMES: Tuple[str, ...] = (
    "datagrams_sent",
    "bytes_sent",
    "datagrams_received",
    "bytes_received",
    "packets_sent",
    "packets_resent",
    "packets_acked",
    "packets_given_up",
    "acks_sent",
    "packets_delivered",
    "duplicates_refused",
    "refused_too_short",
    "refused_too_long",
    "refused_foreign_sender",
    "refused_version",
    "refused_session",
    "refused_window",
    "unknown_commands",
    "receive_errors",
)
_U32_FIELDS_AFTER = (
    "rtt_samples",
    "rtt_last_ms",
    "rtt_smoothed_ms",
    "rtt_variation_ms",
    "rtt_min_ms",
    "ms_since_heard",
)


_Sized = TypeVar("_Sized", bound=ctypes.Structure)


def _sent_part(struct: Type[_Sized], sent: Any) -> _Sized:
    """A copy of a struct the library sent, of the bytes it says it sent (its size field) and
    no more, the rest zero: an older library's struct may be shorter."""
    known = struct()
    ctypes.memmove(ctypes.byref(known), ctypes.byref(sent), min(int(sent.size), ctypes.sizeof(struct)))
    return known


class CCounters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in COUNTER_NAMES]


class CStatistics(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("send_queue_length", ctypes.c_uint32),
        ("session", CCounters),
        ("process", CCounters),
    ] + [(name, ctypes.c_uint32) for name in _U32_FIELDS_AFTER]


class CEvent(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_int32),
        ("seq", ctypes.c_uint16),
        ("command", ctypes.c_uint16),
        ("reason", ctypes.c_int32),
        ("silent_ms", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("text", ctypes.c_char_p),
    ]


@dataclass(frozen=True)
class Counters:
    """One set of the connection's counters (see Statistics for the two sets)."""

    datagrams_sent: int  # every datagram the system took, acknowledgements too
    bytes_sent: int  # their UDP payload
    datagrams_received: int  # every datagram taken off the socket, refused ones too
    bytes_received: int
    packets_sent: int  # first sends of numbered packets (login, logout, keep-alive, data)
    packets_resent: int  # resends by the sweep
    packets_acked: int  # queued packets the server acknowledged
    packets_given_up: int  # queued packets given up after two resends
    acks_sent: int  # acknowledgements of the server's packets
    packets_delivered: int  # server packets that passed every check and were handled
    duplicates_refused: int  # server packets the receive window had seen before
    refused_too_short: int  # datagrams shorter than the 20-byte header
    refused_too_long: int  # datagrams longer than 1024 bytes (not in datagrams_received)
    refused_foreign_sender: int  # datagrams from another address or port than the server's
    refused_version: int  # a header version other than 1
    refused_session: int  # another session's id
    refused_window: int  # numbers outside the window that were never seen
    unknown_commands: int  # accepted packets with a command the client has no use for
    receive_errors: int  # failed receives other than a datagram too long

    @classmethod
    def _from_c(cls, counters: CCounters) -> "Counters":
        return cls(**{name: int(getattr(counters, name)) for name in COUNTER_NAMES})


@dataclass(frozen=True)
class Statistics:
    """The connection at one moment: Client.stats().

    ``session`` counts since the latest login (a refused one too), ``process`` the same since
    the library was loaded, over every login and client. The round-trip times are in ms, from a
    packet's first send to its acknowledgement (resent packets are not sampled), and all 0 while
    rtt_samples is 0; smoothed and variation as TCP keeps them (RFC 6298). ms_since_heard is the
    span that net_cut compares with 600000 ms.
    """

    send_queue_length: int  # packets sent and waiting for their acknowledgement
    session: Counters
    process: Counters
    rtt_samples: int
    rtt_last_ms: int
    rtt_smoothed_ms: int
    rtt_variation_ms: int
    rtt_min_ms: int
    ms_since_heard: int

    @classmethod
    def _from_c(cls, statistics: CStatistics) -> "Statistics":
        return cls(
            send_queue_length=int(statistics.send_queue_length),
            session=Counters._from_c(statistics.session),
            process=Counters._from_c(statistics.process),
            **{name: int(getattr(statistics, name)) for name in _U32_FIELDS_AFTER},
        )


class EventKind(enum.IntEnum):
    LOGIN_TIMEOUT = 1  # the login got no acknowledgement through two resends (about 30 s)
    PACKET_GIVEN_UP = 2  # another packet given up the same way
    SILENT = 3  # nothing accepted from the server for more than 600000 ms (once per silence)
    HEARD = 4  # the first packet accepted after a silence, before its own callback
    LOGIN_REFUSED = 5  # login() sent nothing


class LoginRefusal(enum.IntEnum):
    NO_KEY = 1
    ADDRESS = 2  # the host is not the dotted-decimal IPv4 address of one machine


@dataclass(frozen=True)
class Event:
    """One event of the client, given to on_event.

    ``seq`` and ``command`` name the packet given up (LOGIN_TIMEOUT: command 2; PACKET_GIVEN_UP:
    3 logout, 4 keep-alive, 5 data), 0 otherwise; ``reason`` says why a login was refused (None
    for the other kinds); ``silent_ms`` is the silence so far (SILENT) or the whole silence
    (HEARD); ``text`` is one English sentence for a log.
    """

    kind: EventKind
    seq: int
    command: int
    reason: Optional[LoginRefusal]
    silent_ms: int
    text: str

    @classmethod
    def _from_c(cls, event: CEvent) -> Optional["Event"]:
        """The event, or None for a kind this package does not know (a newer library's)."""
        known = _sent_part(CEvent, event)
        try:
            kind = EventKind(known.kind)
        except ValueError:
            return None
        reason: Optional[LoginRefusal] = None
        if kind is EventKind.LOGIN_REFUSED:
            try:
                reason = LoginRefusal(known.reason)
            except ValueError:
                reason = None
        return cls(
            kind=kind,
            seq=int(known.seq),
            command=int(known.command),
            reason=reason,
            silent_ms=int(known.silent_ms),
            text=(known.text or b"").decode("utf-8", "replace"),
        )


class CLogText(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("channel", ctypes.c_int32),
        ("level", ctypes.c_int32),
        ("length", ctypes.c_uint32),
        ("text", ctypes.c_void_p),
        ("utf8", ctypes.c_char_p),
    ]


class LogChannel(enum.IntEnum):
    """The text's channel, and where the library's own defaults (set_log_sink(None)) send it;
    by default the package logs it to the logger kestrune.<name in lower case>."""

    TRANSPORT = 1  # a transport line ("packet N is ACKed"): standard output
    ERROR = 2  # a refused request or an unknown command: standard error
    DEBUGGER = 3  # debugger output (set_debug_output receives it as well)
    MESSAGE_BOX = 4  # a start-up failure: standard error on POSIX


class LogLevel(enum.IntEnum):
    DEBUG = 0
    INFO = 1
    WARNING = 2
    ERROR = 3


@dataclass(frozen=True)
class LogText:
    """One text the library writes, without its line end: ``text`` decoded (from UTF-8), ``raw``
    the bytes as written (debugger texts may be in the GBK code page). ``channel`` and ``level``
    are plain ints when this package does not know the value (a newer library's)."""

    channel: Union[LogChannel, int]
    level: Union[LogLevel, int]
    text: str
    raw: bytes

    @classmethod
    def _from_c(cls, record: CLogText) -> "LogText":
        known = _sent_part(CLogText, record)
        raw = ctypes.string_at(known.text, known.length) if known.text else b""
        channel: Union[LogChannel, int] = int(known.channel)
        level: Union[LogLevel, int] = int(known.level)
        if channel in LogChannel._value2member_map_:
            channel = LogChannel(channel)
        if level in LogLevel._value2member_map_:
            level = LogLevel(level)
        utf8 = known.utf8 if known.utf8 is not None else raw
        return cls(channel=channel, level=level, text=utf8.decode("utf-8", "replace"), raw=raw)
