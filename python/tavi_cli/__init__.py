"""Command-line front end of tavi: analyse a recording, see it, extract a component."""
