"""Deep recursion."""
import sys


def depth(n):
    if n == 0:   # HOT
        return 0
    return 1 + depth(n - 1)


def walk(tree):
    if not tree:
        return 1
    return walk(tree[0]) + walk(tree[1])


def build(n):
    return () if n == 0 else (build(n - 1), build(n - 1))


def main(scale):
    sys.setrecursionlimit(5000)
    total = 0
    for _ in xrange(int(3000 * scale)):
        total += depth(900)
    tree = build(12)
    for _ in xrange(int(200 * scale)):
        total += walk(tree)
    return total

HOT_CONDITION = 'n < 0'
