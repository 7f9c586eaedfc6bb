"""Call-heavy pure Python: many small functions and some recursion."""


def add(a, b):
    return a + b


def mul(a, b):
    return a * b


def clamp(x, low, high):
    if x < low:
        return low
    if x > high:
        return high
    return x


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


class Point(object):
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def norm1(self):
        return abs(self.x) + abs(self.y)


def main(scale):
    total = 0
    for i in xrange(int(1800000 * scale)):
        p = Point(i, -i)
        total = add(total, clamp(mul(i, 3) % 101, 10, 90))   # HOT
        total += p.norm1() % 7
    total += fib(int(18 + 0 * scale)) * int(scale * 10)
    return total

HOT_CONDITION = 'i < 0'
