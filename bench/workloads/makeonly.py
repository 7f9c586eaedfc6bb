"""As newcode.py and knowncode.py without the call: what the two have in
common, to be subtracted from each."""
from newcode import make


def main(scale):
    total = 0
    for i in xrange(int(300000 * scale)):
        f = make()
        total += i   # HOT
    return total

HOT_CONDITION = 'i < 0'
