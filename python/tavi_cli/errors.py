"""The one error type of the command: a mistake the user can fix."""


class UsageError(Exception):
    """A user mistake (bad argument, unreadable input, unwritable output...).

    The command reports it as a single line on stderr and exits with status 2.
    """
