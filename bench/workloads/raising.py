"""A loop that raises and catches exceptions."""


class Custom(Exception):
    pass


def risky(i):
    if i % 3 == 0:
        raise KeyError(i)
    if i % 3 == 1:
        raise Custom(i)
    return i


def main(scale):
    total = 0
    for i in xrange(int(4000000 * scale)):
        try:
            total += risky(i)   # HOT
        except KeyError:
            total += 1
        except Custom:
            total += 2
    return total

HOT_CONDITION = 'i < 0'
