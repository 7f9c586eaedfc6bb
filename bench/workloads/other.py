"""A file the benchmark puts its breakpoint in; it never runs."""

































def never_called():
    return 0
