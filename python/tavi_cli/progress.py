"""Progress bars on stderr for work that takes more than about a second.

A bar shows the share done and the estimated time left. It appears only when
stderr is a terminal and the command was not run with --quiet, and only once
the work has run for a second, so quick commands and redirected runs stay clean.
"""

from __future__ import annotations

import logging
import sys
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager

from tqdm import tqdm

DELAY_SECONDS = 1.0
REDRAW_SECONDS = 0.5
_state = {"enabled": False}


def enable_progress(enabled: bool) -> None:
    """Turns the bars on (when stderr is a terminal) or off for the rest of the run."""
    _state["enabled"] = enabled and sys.stderr.isatty()


@contextmanager
def progress_bar(total: int, description: str, unit: str = "samples") -> Iterator[Callable[[int], None]]:
    """Yields a function that advances a bar of `total` units by the amount it is given."""
    with tqdm(total=total, desc=description, unit=unit, unit_scale=True, delay=DELAY_SECONDS,
              leave=False, file=sys.stderr, disable=not _state["enabled"], dynamic_ncols=True) as bar:
        if bar.disable:
            yield bar.update
            return
        # One transform is a single native call (which releases the interpreter):
        # redraw meanwhile so the elapsed time moves while no update arrives.
        stop = threading.Event()

        def redraw() -> None:
            if not stop.wait(DELAY_SECONDS):
                while not stop.wait(REDRAW_SECONDS):
                    bar.refresh()

        painter = threading.Thread(target=redraw, daemon=True)
        painter.start()
        try:
            yield bar.update
        finally:
            stop.set()
            painter.join()


class ProgressAwareHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """A logging handler that writes around an active progress bar instead of through it."""

    def emit(self, record: logging.LogRecord) -> None:
        """Writes the record's line with tqdm.write, which redraws any bar below it."""
        try:
            tqdm.write(self.format(record), file=self.stream)
        except Exception:  # noqa: BLE001  (logging's own contract: never raise from emit)
            self.handleError(record)
