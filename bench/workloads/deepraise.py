"""An exception raised 1,000 frames down and caught at the top."""
import sys


def down(n):
    if n == 0:
        raise KeyError(n)   # HOT
    return down(n - 1)


def main(scale):
    sys.setrecursionlimit(5000)
    total = 0
    for i in xrange(int(1500 * scale)):
        try:
            down(1000)
        except KeyError:
            total += i
    return total

HOT_CONDITION = 'n < 0'
