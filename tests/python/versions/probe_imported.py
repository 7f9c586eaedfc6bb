"""A module imported by probe_imports."""
LOADS = []
LOADS.append(1)


def counter():
    return len(LOADS)
