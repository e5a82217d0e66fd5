"""Logs in on asyncio, sends a few blocks and prints their echoes.

    KESTRUNE_KEY=0123456789abcdef python3 echo_asyncio.py HOST PORT [USER_ID]
"""

import asyncio
import os
import sys

import kestrune


async def main(host: str, port: int, user_id: int) -> None:
    async with kestrune.connect(host, port, user_id, os.environ["KESTRUNE_KEY"]) as client:
        print("login-reply", await client.wait_login(timeout=30))
        for index, text in enumerate([b"", b"x", b"hello from asyncio"]):
            client.send(1, index, text)
            code1, code2, data = await asyncio.wait_for(client.recv(), 30)
            print("data", code1, code2, len(data) if data is not None else "null", data)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or "KESTRUNE_KEY" not in os.environ:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1))
