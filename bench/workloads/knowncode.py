"""As newcode.py, but each round calls a function it has called before;
the fresh function is made and dropped uncalled."""
from newcode import make

KNOWN = make()


def main(scale):
    total = 0
    for i in xrange(int(300000 * scale)):
        f = make()
        total += KNOWN(i)   # HOT
    return total

HOT_CONDITION = 'i < 0'
