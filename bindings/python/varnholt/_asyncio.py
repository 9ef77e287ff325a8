"""The instance for asyncio, with the standard library alone: the library's
calls and the waits for its events run on the loop's default executor, so
that the loop never blocks on them."""

from __future__ import annotations

import asyncio
import functools
import threading
from typing import Any, AsyncIterator, Optional

from ._devices import SearchResult
from ._defaults import DEFAULT_QUIET
from ._instance import DEFAULT_SEARCH_TIMEOUT, PROGRESS_INTERVAL, Instance
from ._native import DEFAULT_PORT, EVENT_WORKER_STOPPED, Event, Library


class AsyncInstance:
    """An Instance, started, as an async context manager:

        async with varnholt.AsyncInstance() as instance:
            result = await instance.search(quiet=1.0)
            await instance.discover()
            async for event in instance.events(timeout=3.0):
                ...

    search() gives the same SearchResult as Instance.search(); cancelled
    (asyncio.wait_for, Task.cancel), it ends the search under way before
    the CancelledError goes on."""

    def __init__(self, port: int = DEFAULT_PORT, library: Optional[Library] = None) -> None:
        self.port = port
        self._library = library
        self._instance: Optional[Instance] = None

    async def _run(self, function: Any, *args: Any) -> Any:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, functools.partial(function, *args))

    @property
    def instance(self) -> Instance:
        """The Instance beneath; RuntimeError outside the async with."""
        if self._instance is None:
            raise RuntimeError("the AsyncInstance is not open: use it in `async with`")
        return self._instance

    async def __aenter__(self) -> "AsyncInstance":
        instance = await self._run(Instance, self.port, None, self._library)
        try:
            await self._run(instance.start)
        except BaseException:
            await self._run(instance.close)
            raise
        self._instance = instance
        return self

    async def __aexit__(self, *exc: Any) -> None:
        instance, self._instance = self._instance, None
        if instance is not None:
            await self._run(instance.close)

    async def discover(self, mac: Optional[str] = None) -> None:
        await self._run(self.instance.discover, mac)

    async def search(self, quiet: float = DEFAULT_QUIET, timeout: float = DEFAULT_SEARCH_TIMEOUT,
                     mac: Optional[str] = None) -> SearchResult:
        cancel = threading.Event()
        future = asyncio.ensure_future(self._run(self.instance.search, quiet, timeout, mac, None, cancel))
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            # The search looks at cancel every PROGRESS_INTERVAL; its thread
            # is free again once it has.
            cancel.set()
            await asyncio.wait([future], timeout=10 * PROGRESS_INTERVAL + 5.0)
            raise

    async def events(self, timeout: Optional[float] = None) -> AsyncIterator[Event]:
        """The events as they arrive, for timeout seconds (None: until the
        worker's end, or until the loop breaks off); ends after
        EVENT_WORKER_STOPPED."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        instance = self.instance
        while True:
            wait = PROGRESS_INTERVAL
            if deadline is not None:
                wait = min(wait, deadline - loop.time())
                if wait <= 0:
                    return
            event = await self._run(instance.next_event, wait)
            if event is None:
                continue
            yield event
            if event.code == EVENT_WORKER_STOPPED:
                return
