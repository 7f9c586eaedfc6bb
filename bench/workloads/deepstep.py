"""A loop whose first line calls a recursion 1,000 frames deep: the
benchmark's debugger steps over that line (a `next`) on every round."""
import sys


def deep(n):
    if n == 0:
        return 0
    return 1 + deep(n - 1)


def main(scale):
    sys.setrecursionlimit(5000)
    total = 0
    for i in xrange(int(1500 * scale)):
        total += deep(1000)   # HOT
        total += i            # AFTER
    return total

HOT_CONDITION = 'i < 0'
