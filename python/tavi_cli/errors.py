"""The command's two kinds of error, each reported as one line on stderr.

A UsageError is a mistake in the command line (an option that does not fit the
input, a band above half the sample rate...): the subcommand's usage line is
shown with it and the exit status is 2. A Failure is something that went wrong
with valid options (an unreadable or damaged input, an output that cannot be
written, too little memory): exit status 1.
"""


class UsageError(Exception):
    """A mistake in the command line the user can fix; exit status 2."""


class Failure(Exception):
    """Work that could not be done with valid options; exit status 1."""
