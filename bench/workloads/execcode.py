"""Code whose file is no module: namedtuple methods (compiled from a
string, file "<string>") and functions exec'd from a file name that no
import ever registers."""
import collections

Point = collections.namedtuple('Point', 'x y')

SOURCE = '''\
def scaled(a, b):
    c = a * 3
    d = b + c
    return d % 11

def pick(seq, i):
    j = i % len(seq)
    k = seq[j]
    return k
'''
STRING_NS = {}
exec compile(SOURCE, '<string>', 'exec') in STRING_NS
FILE_NS = {}
exec compile(SOURCE, '/nonexistent/stepcore-bench/generated.py', 'exec') in FILE_NS


def main(scale):
    total = 0
    scaled, pick = STRING_NS['scaled'], FILE_NS['pick']
    items = (1, 2, 3, 5, 8)
    for i in xrange(int(600000 * scale)):
        p = Point(i, -i)
        total += p._replace(x=3).x + scaled(i, 2)   # HOT
        total += pick(items, i) + FILE_NS['scaled'](i, 1)
    return total

HOT_CONDITION = 'i < 0'
