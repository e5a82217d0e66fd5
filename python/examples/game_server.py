"""A game server on asyncio: accepts every login with reply code 7, and answers each data
block with one of its own, the same codes and the block reversed. Prints where it listens.

    python3 game_server.py [PORT]
"""

import asyncio
import sys

import kestrune


async def main(port: int) -> None:
    async with kestrune.AsyncServer("127.0.0.1", port, login_code=7) as server:
        print(f"listening 127.0.0.1:{server.port}", flush=True)
        async for session, code1, code2, data in server:
            server.send(session, code1, code2, data[::-1])


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    try:
        asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 0))
    except KeyboardInterrupt:
        pass
