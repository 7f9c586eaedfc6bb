"""A program to debug with docs/examples/minidbg.py (see docs/GUIDE.md)."""
import sys
import shapes

def fib(n):
    a, b = 0, 1
    for _ in range(n):
        a, b = b, a + b
    return a

def squares(limit):
    for i in range(limit):
        yield i * i

def safe_div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        return None

def parse(text):
    return int(text)

def total(items):
    result = 0
    for item in items:
        try:
            result += parse(item)
        except ValueError:
            result -= 1
    return result

class Counter(object):
    def __init__(self):
        self.count = 0

    def bump(self, step=1):
        self.count += step
        return self.count

def main(mode):
    counter = Counter()
    counter.bump()
    counter.bump(2)
    value = fib(5)
    print 'fib', value, 'count', counter.count
    values = list(squares(3))
    quotients = safe_div(1, 0), safe_div(4, 2)
    print 'squares', values, 'div', quotients
    result = total(['1', 'x', '3'])
    area = shapes.area(shapes.Rect(2, 3))
    print 'total', result, 'area', area
    if mode == 'crash':
        shapes.area(None)
    if mode == 'exit':
        sys.exit(3)
    return value

main(sys.argv[1] if len(sys.argv) > 1 else '')
