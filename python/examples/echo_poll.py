"""Logs in with the plain loop, sends what is typed (one block a line) and prints the echoes.

    KESTRUNE_KEY=0123456789abcdef python3 echo_poll.py HOST PORT [USER_ID] < lines
"""

import os
import sys
from typing import Optional

import kestrune


class Echo(kestrune.Client):
    pending = 0  # blocks sent and not yet echoed

    def on_login_reply(self, code: int) -> None:
        print("login-reply", code, flush=True)

    def on_data(self, code1: int, code2: int, data: Optional[bytes]) -> None:
        self.pending -= 1
        print("data", code1, code2, data, flush=True)


def main(host: str, port: int, user_id: int) -> None:
    with Echo(host, port, user_id, os.environ["KESTRUNE_KEY"]) as client:
        client.login()
        for number, line in enumerate(sys.stdin.buffer):
            client.send(2, number, line.rstrip(b"\n"))
            client.pending += 1
        while client.pending > 0:  # the sweep inside poll() resends what is lost
            client.poll(1.0)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or "KESTRUNE_KEY" not in os.environ:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
