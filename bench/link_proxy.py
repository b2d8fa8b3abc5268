#!/usr/bin/env python3
"""A TCP proxy on loopback that behaves like a distant link of a given rate.

Each direction is one link that all connections share: a byte leaves once the link has sent
every byte queued before it (at the rate), and arrives half the round trip later. A new
connection costs one round trip before its first byte. What waits to leave is kept near the
link's bandwidth-delay product, so a fast sender is held back as a real link would hold it.

    link_proxy.py LISTEN_PORT TARGET_PORT [--mbit 100] [--rtt-ms 50]
"""
import argparse
import asyncio
import time


class Direction:
    """One way of the link: the rate it sends at and the delay of every byte."""

    def __init__(self, bytes_per_s, delay_s):
        self.rate = bytes_per_s
        self.delay = delay_s
        self.busy_until = 0.0  # when the link has sent everything queued so far

    def arrival(self, now, size):
        leaves = max(now, self.busy_until) + size / self.rate
        self.busy_until = leaves
        return leaves + self.delay

    def backlog(self, now):
        return max(0.0, self.busy_until - now)


async def carry(reader, writer, way, limit_s):
    """Copies reader to writer through `way` until the reader ends, then half-closes."""
    due = asyncio.Queue()

    async def deliver():
        while (item := await due.get()) is not None:
            at, data = item
            if (wait := at - time.monotonic()) > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    delivering = asyncio.create_task(deliver())
    try:
        while data := await reader.read(64 * 1024):
            due.put_nowait((way.arrival(time.monotonic(), len(data)), data))
            # The sender waits while the link has more queued than it sends in `limit_s`.
            while (backlog := way.backlog(time.monotonic())) > limit_s:
                await asyncio.sleep(backlog - limit_s)
    except (ConnectionError, OSError):
        pass
    due.put_nowait(None)
    try:
        await delivering
    except (ConnectionError, OSError):
        pass


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("listen", type=int)
    parser.add_argument("target", type=int)
    parser.add_argument("--mbit", type=float, default=100)
    parser.add_argument("--rtt-ms", type=float, default=50)
    args = parser.parse_args()
    rate = args.mbit * 1e6 / 8
    half = args.rtt_ms / 2000
    up, down = Direction(rate, half), Direction(rate, half)

    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        await asyncio.sleep(2 * half)  # the handshake
        await asyncio.gather(carry(client_reader, server_writer, up, 2 * half),
                             carry(server_reader, client_writer, down, 2 * half))
        for writer in (client_writer, server_writer):
            try:
                writer.close()
            except OSError:
                pass

    server = await asyncio.start_server(connection, "127.0.0.1", args.listen)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
