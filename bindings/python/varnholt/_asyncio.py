"""The instance for asyncio, with the standard library alone: the library's
calls and the waits for its events run on the loop's default executor, so
that the loop never blocks on them."""

from __future__ import annotations

import asyncio
import functools
import threading
from typing import Any, AsyncIterator, List, Optional, Tuple

from ._devices import SearchResult
from ._defaults import DEFAULT_QUIET
from ._instance import DEFAULT_SEARCH_TIMEOUT, PROGRESS_INTERVAL, Instance
from ._native import DEFAULT_PORT, EVENT_WORKER_STOPPED, Device, Event, Library
from ._watch import Browser, Change, FieldChange, WatchEvent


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


class AsyncBrowser:
    """The watch of Browser for asyncio: its events as an async iterator.

        async with varnholt.AsyncBrowser(interval=5.0) as browser:
            async for event in browser:
                print(event.change, event.device.name, event.fields)

    Each WatchEvent (APPEARED at a device's first reply, CHANGED with its
    fields, LEFT after two searches missed it) is handed to the loop as the
    browser's thread tells it; the iteration ends once the async with has
    ended, or breaks off when the host stops reading. devices and
    handler_errors are the Browser's. The arguments are Browser's, without
    its functions."""

    def __init__(self, interval: float = 5.0, port: int = DEFAULT_PORT,
                 quiet: float = DEFAULT_QUIET, timeout: float = DEFAULT_SEARCH_TIMEOUT,
                 mac: Optional[str] = None, library: Optional[Library] = None) -> None:
        self._arguments = dict(interval=interval, port=port, quiet=quiet, timeout=timeout, mac=mac,
                               library=library)
        self._browser: Optional[Browser] = None
        self._events: "Optional[asyncio.Queue[Optional[WatchEvent]]]" = None

    @property
    def browser(self) -> Browser:
        """The Browser beneath; RuntimeError outside the async with."""
        if self._browser is None:
            raise RuntimeError("the AsyncBrowser is not open: use it in `async with`")
        return self._browser

    @property
    def devices(self) -> List[Device]:
        return self.browser.devices

    @property
    def handler_errors(self) -> List[BaseException]:
        return self.browser.handler_errors

    async def __aenter__(self) -> "AsyncBrowser":
        loop = asyncio.get_running_loop()
        events: "asyncio.Queue[Optional[WatchEvent]]" = asyncio.Queue()

        def hand(event: Optional[WatchEvent]) -> None:
            loop.call_soon_threadsafe(events.put_nowait, event)

        def appeared(device: Device) -> None:
            hand(WatchEvent(Change.APPEARED, device))

        def changed(device: Device, fields: Tuple[FieldChange, ...]) -> None:
            hand(WatchEvent(Change.CHANGED, device, fields))

        def left(device: Device) -> None:
            hand(WatchEvent(Change.LEFT, device))

        arguments = dict(self._arguments, on_appeared=appeared, on_changed=changed, on_left=left)
        self._events = events
        self._browser = await loop.run_in_executor(None, functools.partial(Browser, **arguments))
        return self

    async def __aexit__(self, *exc: Any) -> None:
        browser, self._browser = self._browser, None
        if browser is not None:
            await asyncio.get_running_loop().run_in_executor(None, browser.close)
        if self._events is not None:
            self._events.put_nowait(None)

    def __aiter__(self) -> AsyncIterator[WatchEvent]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[WatchEvent]:
        events = self._events
        if events is None or self._browser is None:
            raise RuntimeError("the AsyncBrowser is not open: use it in `async with`")
        while True:
            event = await events.get()
            if event is None:
                return
            yield event
